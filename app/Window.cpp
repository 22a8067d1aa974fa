/*
 * Fits the window to its page and starts the model on first show.
 */
#include "Window.h"

#include "model/Model.h"
#include "views/Page.h"

#include <QTimer>
#include <QVBoxLayout>

Window::Window(Model& model, QWidget* parent) : QWidget(parent), m_model(model), m_page(new Page(model))
{
    setWindowTitle(QStringLiteral("Orvik"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window takes the page's size and follows it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_page->setFixedWidth(Page::windowWidth);
    layout->addWidget(m_page);
}

void Window::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_appeared)
        return;
    m_appeared = true;
    // The zero timer lets this show event finish before begin runs; the call is dropped if the
    // model is destroyed first.
    QTimer::singleShot(0, &m_model, &Model::begin);
}
