#pragma once

#include <QWidget>

class Model;
class Page;

// The application's one window: titled "Orvik", as wide as the page's one
// width and as high as its page. Its first appearance decides between the
// loader and the setup page.
class Window : public QWidget {
public:
    explicit Window(Model& model, QWidget* parent = nullptr);
    Page* page() const { return m_page; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    Model& m_model;
    Page* m_page;
    bool m_appeared = false;
};
