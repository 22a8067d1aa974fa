/*
 * Checks the setup page in two ways. The first tests hand setupPage plain flags and compare the
 * list of items it returns, touching no disk. The Checks tests make a model in a sandbox, put
 * interpreters, stamps and folders where it looks, and ask what it counts as installed. Near the
 * end the two meet: the page a model shows must equal what setupPage builds from the same flags.
 */
#include "support/Sandbox.h"

#include "baked/Baked.h"
#include "model/BuildSettings.h"
#include "setup/SetupPage.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

// The fourth and last fields stay empty, so comparing a whole item with a row also demands that
// the page left them empty. Enabled comes before the text in Item but last here, where it can
// default to true.
Item row(const QString& type, const QString& id, const QString& text, bool enabled = true)
{
    return Item{type, id, enabled, QString(), text, {}};
}

// What a build names on the page: the pure tests take names of their own,
// and the build's name of the emulator.
const SetupNames names{"3.12", "mumu.example", QString(), bakedSetupNames().emulatorName};
// Constants in one source file are initialized from top to bottom, so names must stay above this
// line and this line above notFound, which is built from it.
const QString site = names.emulatorSite;
const QString pythonHead = "Python 3.12";
const QString notFound =
    "Not found. Orvik plays in MuMu Player Pro: install it from " + site + ", then press Check again.";
const Item intro = row("muted", "m",
                       "Orvik needs these on this Mac. Python and its libraries go into Orvik's own folder: "
                       "nothing else on your Mac changes.");
const QString libsHead = "Python libraries (numpy, orjson, zstandard, cryptography)";

// Takes the place of the browser: it keeps the addresses it is given and opens nothing. A URL
// handler is called as a slot by its name, hence Q_OBJECT here and the moc include at the end.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

// Keeps the page's order, so comparing the result checks which items are there and how they follow
// one another.
QStringList ids(const Items& items)
{
    QStringList out;
    for (const Item& item : items)
        out << item.id;
    return out;
}

}  // namespace

// The opening line names the system the build is for: the Mac's words stay
// exactly as they are, Linux builds say "computer".
TEST(SetupPage, IntroNamesTheUsersSystem)
{
    const QString computer = "Orvik needs these on this computer. Python and its libraries go into Orvik's own "
                             "folder: nothing else on your computer changes.";
    const std::pair<const char*, QString> cases[] = {
        {"mac", intro.text}, {"linux-x86_64", computer}, {"linux-aarch64", computer}, {"windows", intro.text}};
    // Each text is checked twice: straight from introLine, then as the second item of a page,
    // after the heading.
    for (const auto& [platform, text] : cases) {
        EXPECT_EQ(introLine(platform), text) << platform;
        SetupNames named = names;
        named.platform = platform;
        EXPECT_EQ(setupPage({}, named).at(1), row("muted", "m", text)) << platform;
    }
}

// With every flag false, the libraries' button is shown but disabled, because Python has to be
// there first.
TEST(SetupPage, NothingInstalled)
{
    const Items expected{
        row("head", "h", "Before Orvik can start"),
        intro,
        row("gap", "g0", ""),
        row("head", "py", pythonHead),
        row("muted", "pys", "Not installed"),
        row("button", "install_python", "Install Python"),
        row("gap", "g1", ""),
        row("head", "libs", libsHead),
        row("muted", "libss", "Not installed (install Python first)"),
        row("button", "install_libs", "Install the libraries", false),
        row("gap", "g2", ""),
        row("head", "mumu", "MuMu Player Pro"),
        row("warn", "mumus", notFound),
        row("button", "get_mumu", "Open " + site),
        row("button", "recheck", "Check again"),
        row("gap", "g3", ""),
        row("button", "continue", "Continue", false),
    };
    EXPECT_EQ(setupPage({}, names), expected);
}

// The Python button is gone once Python is installed, so the rows after it move up by one: "libss"
// is at index 7 here and at 8 on the page with nothing installed.
TEST(SetupPage, RuntimeOnly)
{
    const Items page = setupPage({.python = true}, names);
    EXPECT_EQ(ids(page),
              (QStringList{"h", "m", "g0", "py", "pys", "g1", "libs", "libss", "install_libs", "g2", "mumu", "mumus",
                           "get_mumu", "recheck", "g3", "continue"}));
    EXPECT_EQ(page[4], row("ok", "pys", "Installed"));
    EXPECT_EQ(page[7], row("muted", "libss", "Not installed"));
    EXPECT_EQ(page[8], row("button", "install_libs", "Install the libraries", true));
    EXPECT_EQ(page.last(), row("button", "continue", "Continue", false));
}

// Finding the emulator removes both of its buttons, "Check again" included, so Continue is the
// only button left.
TEST(SetupPage, EverythingPresent)
{
    const Items expected{
        row("head", "h", "Before Orvik can start"),
        intro,
        row("gap", "g0", ""),
        row("head", "py", pythonHead),
        row("ok", "pys", "Installed"),
        row("gap", "g1", ""),
        row("head", "libs", libsHead),
        row("ok", "libss", "Installed"),
        row("gap", "g2", ""),
        row("head", "mumu", "MuMu Player Pro"),
        row("ok", "mumus", "Found"),
        row("gap", "g3", ""),
        row("button", "continue", "Continue", true),
    };
    EXPECT_EQ(setupPage({.python = true, .libs = true, .mumu = true}, names), expected);
}

TEST(SetupPage, ContinueDoesNotWaitForTheEmulator)
{
    EXPECT_TRUE(setupPage({.python = true, .libs = true}, names).last().enabled);
}

// The first page has both parts missing, so both install buttons are on it. Opening the emulator's
// site and checking again stay possible during an installation.
TEST(SetupPage, BusyDisablesInstallsAndContinueOnly)
{
    const Items page = setupPage({.python = false, .busy = true}, names);
    for (const Item& item : page) {
        const bool shouldBeEnabled = item.id != "install_python" && item.id != "install_libs" && item.id != "continue";
        EXPECT_EQ(item.enabled, shouldBeEnabled) << item.id.toStdString();
    }
    // The same flags without busy enable Continue, so here it is busy alone that disables it.
    EXPECT_FALSE(setupPage({.python = true, .libs = true, .busy = true}, names).last().enabled);
}

TEST(SetupPage, StatusBeforeErrorBeforeContinue)
{
    const Items page =
        setupPage({.python = true, .mumu = true, .status = "Installing...", .error = "Error 134"}, names);
    // The rows are counted from the end, so a shorter page must stop the test before the indexes
    // go below zero.
    ASSERT_GE(page.size(), 3);
    EXPECT_EQ(page[page.size() - 3], row("muted", "status", "Installing..."));
    EXPECT_EQ(page[page.size() - 2], row("error", "error", "Error 134"));
    EXPECT_EQ(page.last().id, "continue");
}

// The checks against real folders: which files make a part count as installed.
class Checks : public ::testing::Test {
protected:
    Sandbox sandbox;
    // Made from the sandbox, so it is declared after it: members are initialized in this order and
    // destroyed in reverse, and the model goes before its folders.
    std::unique_ptr<Model> model = sandbox.model();

    // A stamp's name carries the digest, so only a stamp for the digest the build expects marks
    // the part as installed.
    QString pythonStamp() const { return model->stamp("python", QString::fromUtf8(Baked::pythonSha)); }
    QString libsStamp() const { return model->stamp("libs", QString::fromUtf8(Baked::libsSha)); }
    void executable() const { Sandbox::installRealPython(*model); }
};

// Only the first 16 characters of a digest go into the name: the 64 here are cut to one run of
// 0123456789abcdef, while the shorter "abc" is kept whole.
TEST_F(Checks, StampNames)
{
    EXPECT_EQ(model->stamp("python", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
              model->runtime() + "/.orvik-python-0123456789abcdef");
    EXPECT_EQ(model->stamp("libs", "abc"), model->runtime() + "/.orvik-libs-abc");
}

// The stamp stays in place from here on, so each later failure comes from the interpreter alone.
TEST_F(Checks, RuntimeNeedsAnExecutableInterpreterAndItsStamp)
{
    EXPECT_FALSE(model->havePython());
    executable();
    EXPECT_FALSE(model->havePython()) << "interpreter without stamp";
    Sandbox::touch(pythonStamp());
    EXPECT_TRUE(model->havePython());
    QFile::setPermissions(model->python(), QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_FALSE(model->havePython()) << "interpreter not executable";
    QFile::remove(model->python());
    EXPECT_FALSE(model->havePython()) << "stamp without interpreter";
    // The file had to be removed first, as no folder can be made at its path. A folder usually has
    // the execute bit too, so that bit alone does not prove an interpreter.
    QDir().mkpath(model->python());
    EXPECT_FALSE(model->havePython()) << "a folder is no interpreter";
}

// The libraries' stamp is there from the start and is not touched again: adding the runtime is
// what makes it count.
TEST_F(Checks, LibrariesNeverCountWithoutTheRuntime)
{
    Sandbox::touch(libsStamp());
    EXPECT_FALSE(model->haveLibs());
    executable();
    Sandbox::touch(pythonStamp());
    EXPECT_TRUE(model->haveLibs());
}

// An empty folder with the exact name is enough, and "MuMuPlayer.app" without "Pro" is not.
TEST_F(Checks, EmulatorInTheHomeFolder)
{
    EXPECT_FALSE(model->haveMuMu());
    QDir().mkpath(sandbox.path("home/mumu/MuMuPlayer.app"));
    EXPECT_FALSE(model->haveMuMu()) << "other names do not count";
    QDir().mkpath(sandbox.path("home/mumu/MuMuPlayer Pro.app"));
    EXPECT_TRUE(model->haveMuMu());
}

// The places looked at are the model's settings.
TEST_F(Checks, EmulatorWhereTheSettingsSay)
{
    // Only the second place is ever made, so the search has to go on past a missing first one.
    ModelSettings settings = ModelSettings::baked();
    settings.emulatorLocations = {sandbox.path("first.app"), sandbox.path("second.app")};
    const std::unique_ptr<Model> placed = sandbox.model(settings);
    EXPECT_FALSE(placed->haveMuMu());
    QDir().mkpath(sandbox.path("second.app"));
    EXPECT_TRUE(placed->haveMuMu());
    EXPECT_FALSE(model->haveMuMu()) << "not where the build's emulator goes";
}

TEST_F(Checks, ShowNativeReflectsTheChecks)
{
    executable();
    Sandbox::touch(pythonStamp());
    model->showNative();
    EXPECT_TRUE(model->native());
    EXPECT_EQ(model->items(), setupPage({.python = true}, bakedSetupNames()));

    const Items before = model->items();
    int changes = 0;
    QObject::connect(model.get(), &Model::changed, [&] { ++changes; });
    model->clicked(row("button", "recheck", "Check again"));
    EXPECT_EQ(model->items(), before);

    // The stamp appears while the page is already shown, so the next click has to look at the disk
    // again to list the libraries as installed.
    Sandbox::touch(libsStamp());
    model->clicked(row("button", "recheck", "Check again"));
    EXPECT_EQ(model->items(), setupPage({.python = true, .libs = true}, bakedSetupNames()));
}

TEST_F(Checks, GetMuMuOpensTheEmulatorPage)
{
    UrlCatcher catcher;
    // The handler holds for the whole process, so it is taken off right after the click, before
    // later tests can reach it. It catches https addresses only.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    model->showNative();
    const Items before = model->items();
    model->clicked(row("button", "get_mumu", ""));
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_EQ(catcher.opened, (QList<QUrl>{QUrl(QString::fromUtf8(Baked::emulatorPage))}));
    EXPECT_EQ(model->items(), before);
}

// The first id is on the page but belongs to the heading, and the second is the text of the
// Continue button, whose id is lower case. Ids must match exactly, and the item's type does not
// make it a button.
TEST_F(Checks, UnknownIdsDoNothing)
{
    model->showNative();
    const Items before = model->items();
    model->clicked(row("button", "h", ""));
    model->clicked(row("button", "Continue", ""));
    EXPECT_EQ(model->items(), before);
    EXPECT_TRUE(model->native());
    EXPECT_FALSE(model->running());
}

#include "SetupPageTest.moc"
