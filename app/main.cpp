/*
 * Builds the model, window and delegate, then runs the event loop.
 */
#include "Delegate.h"
#include "Window.h"

#include "model/Model.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvik"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvik"));
    QApplication::setDesktopFileName(QStringLiteral(ORVIK_APP_ID));

    Model& model = Model::shared();
    Window window(model);
    // Declared after the window, its parent, so it is destroyed first and the window never deletes
    // a stack object.
    Delegate delegate(model, window);
    window.show();
    return app.exec();
}
