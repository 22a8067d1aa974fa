#include "model/Model.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvik"));

    Model& model = Model::shared();
    // The loader is asked to stop before the application ends.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &model, &Model::quit);
    QTimer::singleShot(0, &model, &Model::begin);
    return app.exec();
}
