#pragma once

#include <QObject>

class Model;
class QSocketNotifier;
class QWidget;

// The one way out of the application. Closing the window, the Quit
// shortcut, SIGTERM and SIGINT all end here: the window leaves the screen at
// once, then the loader is asked to stop (Model::quit, which may wait for
// it) before the application ends.
class Delegate : public QObject {
public:
    Delegate(Model& model, QWidget& window);
    ~Delegate() override;

    void terminate();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Model& m_model;
    QWidget& m_window;
    QSocketNotifier* m_signals = nullptr;
    bool m_ending = false;
};
