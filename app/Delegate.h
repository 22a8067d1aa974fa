#pragma once

#include <QObject>

class Model;
class QSocketNotifier;
class QWidget;

// The one way out of the application. Closing the window, the Quit
// shortcut, SIGTERM, SIGINT and any other quit of the application all end
// here: the window leaves the screen at once, then the loader is asked to
// stop (Model::quit, once, which may wait for it) before the application
// ends. Asking twice changes nothing.
class Delegate : public QObject {
public:
    Delegate(Model& model, QWidget& window);
    ~Delegate() override;

    // Hides the window now and ends once the event loop has shown that.
    void terminate();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void end();

    Model& m_model;
    QWidget& m_window;
    QSocketNotifier* m_signals = nullptr;
    bool m_ending = false;  // asked to end
    bool m_ended = false;   // the loader stopped and the application told to quit
};
