// The window's press path against any page and any sequence of presses.
//
// The input is a script: its last bytes choose the steps, its first bytes
// are the loader output and the typed texts they use. The steps put loader
// pages or setup pages on screen, press buttons, tabs and switches, pick
// entries of menus, type into fields and press Return, with the event loop
// run between them as a person's presses would let it run. The setup
// page's actions run for real against nothing: downloads go to a closed
// port on this machine, the runtime to start does not exist, and web pages
// open into a recorder.

#include "app/Window.h"
#include "model/BuildSettings.h"
#include "model/Model.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

namespace {

class WebPages : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl&) { ++opened; }

public:
    int opened = 0;
};

Model* model;
Window* window;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

template <typename Widget>
Widget* pick(FuzzedDataProvider& input)
{
    QList<Widget*> found;
    for (Widget* widget : window->findChildren<Widget*>())
        if (widget->isVisible() && widget->isEnabled())
            found.append(widget);
    if (found.isEmpty())
        return nullptr;
    return found[input.ConsumeIntegralInRange<qsizetype>(0, found.size() - 1)];
}

QString someText(FuzzedDataProvider& input, size_t most)
{
    return QString::fromUtf8(input.ConsumeRandomLengthString(most));
}

void pressButton(FuzzedDataProvider& input)
{
    auto* button = pick<QAbstractButton>(input);
    if (!button)
        return;
    // On a loader's page every press is the loader's: none of the setup
    // page's actions may run, whatever the pressed item is called.
    const bool native = model->native();
    const bool busy = model->busy();
    const QString error = model->error();
    button->click();
    if (!native)
        require(!model->native() && model->busy() == busy && model->error() == error);
}

enum Step { LoaderOutput, SetupPageShown, Press, Choose, Type, Return, kMaxValue = Return };

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform warns about every window it cannot resize; only
    // a fatal message matters here, and Qt aborts on it by itself.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtFatalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    static QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    // Never destroyed: the window and the model live as long as the process.
    new QApplication(*argc, *argv);

    ModelSettings settings = ModelSettings::baked();
    settings.install.download.servers = {QStringLiteral("https://127.0.0.1:1")};
    settings.install.download.folder = home.path();
    static WebPages pages;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &pages, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &pages, "open");

    model = new Model(settings);
    window = new Window(*model);
    window->show();
    QCoreApplication::processEvents();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    for (int steps = 0; steps < 24 && input.remaining_bytes() > 0; ++steps) {
        switch (input.ConsumeEnum<Step>()) {
        case LoaderOutput:
            // As a start does: the window empties, then the loader's pages come.
            if (model->native())
                model->show(false, {});
            model->readOutput(QByteArray::fromStdString(input.ConsumeRandomLengthString(4096)));
            break;
        case SetupPageShown: {
            SetupState state;
            state.python = input.ConsumeBool();
            state.libs = input.ConsumeBool();
            state.mumu = input.ConsumeBool();
            state.busy = input.ConsumeBool();
            state.status = someText(input, 64);
            state.error = someText(input, 64);
            model->show(true, setupPage(state, bakedSetupNames()));
            break;
        }
        case Press: pressButton(input); break;
        case Choose:
            if (auto* menu = pick<QComboBox>(input))
                if (menu->count() > 0)
                    emit menu->activated(input.ConsumeIntegralInRange(0, menu->count() - 1));
            break;
        case Type:
            // One key press carrying the text, as an input method delivers it:
            // any characters, not only those of a keyboard.
            if (auto* field = pick<QLineEdit>(input)) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, someText(input, 24));
                QApplication::sendEvent(field, &press);
            }
            break;
        case Return:
            if (auto* field = pick<QLineEdit>(input))
                QTest::keyClick(field, Qt::Key_Return);
            break;
        }
        // As the event loop would: pending work, then the views let go of.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return 0;
}

#include "ClicksFuzzer.moc"
