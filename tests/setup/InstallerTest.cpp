#include "support/Servers.h"

#include "support/Printers.h"
#include "support/Sandbox.h"
#include "setup/Digest.h"
#include "model/BuildSettings.h"
#include "setup/Installer.h"
#include "setup/Prerequisites.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

QStringList ids(const Items& items)
{
    QStringList out;
    for (const Item& item : items)
        out << item.id;
    return out;
}

const Item* find(const Items& items, const QString& id)
{
    for (const Item& item : items)
        if (item.id == id)
            return &item;
    return nullptr;
}

// The item with this id, or an empty one (and a failure) when there is none.
Item shown(const Items& items, const QString& id)
{
    const Item* item = find(items, id);
    EXPECT_TRUE(item) << "no " << id.toStdString() << " on the page";
    return item ? *item : Item{};
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Packed& packed = Packed::get();
        ASSERT_FALSE(packed.pythonSha.isEmpty());
        ASSERT_FALSE(packed.pythonZip.isEmpty());
        ASSERT_FALSE(packed.libsZip.isEmpty());
        InstallSettings& s = modelSettings.install;
        s.download = Downloader::Settings{{}, Certs::get().der("self"), ORVIK_TEST_PLATFORM, sandbox.path("tmp"), 5000};
        QDir().mkpath(sandbox.path("tmp"));
        s.pythonSha = packed.pythonSha;
        s.libsSha = packed.libsSha;
        s.pythonVersion = packed.version;
        makeModel();
    }

    // A model takes its settings when it is made: one for the settings as they now stand.
    void makeModel()
    {
        model = sandbox.model(modelSettings);
        QObject::connect(model.get(), &Model::changed, [this] {
            if (statuses.isEmpty() || statuses.last() != model->status())
                statuses << model->status();
        });
    }

    InstallSettings& settings() { return modelSettings.install; }
    // The model, made again, downloads from these servers.
    void serve(const QStringList& urls)
    {
        settings().download.servers = urls;
        makeModel();
    }

    // Serves an archive as the runtime, expecting its own digest.
    std::unique_ptr<Server> serveRuntime(const QString& archive)
    {
        settings().pythonSha = sha256Hex(archive);
        auto server = Server::double_("ok", archive);
        if (server)
            serve({server->url()});
        return server;
    }

    // Installs a part and waits for the installation's end.
    void install(const QString& part)
    {
        statuses = {model->status()};
        model->install(part);
        EXPECT_TRUE(model->busy());
        ASSERT_TRUE(waitFor([&] { return !model->busy(); }, 60000));
    }

    QString downloadFile(const QString& part) const { return sandbox.path("tmp") + "/orvik-" + part + ".zip"; }
    QStringList unpacked() const
    {
        QStringList out;
        QDirIterator it(model->runtime(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        return out;
    }

    Sandbox sandbox;
    ModelSettings modelSettings = ModelSettings::baked();
    std::unique_ptr<Model> model;
    QStringList statuses;
};

}  // namespace

TEST(InstallerText, DownloadingStatus)
{
    EXPECT_EQ(downloadingStatus("python", 12345678, 41000000), "Downloading Python... 12.3 of 41.0 MB");
    EXPECT_EQ(downloadingStatus("libs", 999999, 0), "Downloading the libraries... 1.0 MB");
    EXPECT_EQ(downloadingStatus("other", 0, 0), "Downloading the libraries... 0.0 MB");
    EXPECT_EQ(installFolder("/r", SetupPart::python, "3.13"), "/r");
    EXPECT_EQ(installFolder("/r", SetupPart::libs, "3.13"), "/r/lib/python3.13/site-packages");
}

// The words of a part are its own: in requests, files and stamps, and on the page.
TEST(InstallerText, PartWords)
{
    EXPECT_EQ(partWord(SetupPart::python), "python");
    EXPECT_EQ(partWord(SetupPart::libs), "libs");
    EXPECT_EQ(partInTexts(SetupPart::python), "Python");
    EXPECT_EQ(partInTexts(SetupPart::libs), "the libraries");
    EXPECT_EQ(partNamed("python"), SetupPart::python);
    EXPECT_EQ(partNamed("libs"), SetupPart::libs);
    // Exact words only: no near miss is taken for a part.
    EXPECT_EQ(partNamed("libz"), std::nullopt);
    EXPECT_EQ(partNamed("Python"), std::nullopt);
    EXPECT_EQ(partNamed("python "), std::nullopt);
    EXPECT_EQ(partNamed(""), std::nullopt);
}

TEST(InstallerText, DigestOfTheWholeFile)
{
    QTemporaryDir dir;
    writeBytes(dir.filePath("abc"), "abc");
    EXPECT_EQ(sha256Hex(dir.filePath("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Missing and empty files both count as empty content.
    const QString empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    writeBytes(dir.filePath("empty"), "");
    EXPECT_EQ(sha256Hex(dir.filePath("empty")), empty);
    EXPECT_EQ(sha256Hex(dir.filePath("missing")), empty);

    // Large files are hashed in steps while a second thread reads ahead:
    // sizes around the steps and the threshold must give the same digest.
    for (const qsizetype size : {qsizetype(4 << 20) - 1, qsizetype(4 << 20), qsizetype(9 << 20) + 12345}) {
        QByteArray bytes(size, Qt::Uninitialized);
        quint32 x = 2463534242u + quint32(size);
        for (char& c : bytes) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = char(x);
        }
        writeBytes(dir.filePath("large"), bytes);
        EXPECT_EQ(sha256Hex(dir.filePath("large")),
                  QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()))
            << size << " bytes";
    }
}

// The installer on its own, without a model: what it reports, in order,
// and that the part is on the disk when it says it is done.
TEST(Installer, ReportsInOrderOnItsOwn)
{
    QTemporaryDir dir;
    auto server = Server::double_("ok", Packed::get().pythonZip);
    ASSERT_TRUE(server);
    const InstallSettings settings{
        {{server->url()}, Certs::get().der("self"), ORVIK_TEST_PLATFORM, dir.filePath("downloads"), 5000},
        Packed::get().pythonSha,
        Packed::get().libsSha,
        Packed::get().version};
    const QString runtime = dir.filePath("runtime");
    QStringList said;
    bool done = false, stamped = false;
    installPart(SetupPart::python, settings, runtime,
                InstallReport{[&](bool running) { said << QString("busy %1").arg(running); },
                              [&](const QString& line) {
                                  if (!line.startsWith("Downloading Python... "))
                                      said << "status " + line;
                              },
                              [&](const QString& line) { said << "error " + line; },
                              [&] {
                                  done = true;
                                  stamped = QFileInfo::exists(stampFile(runtime, "python", Packed::get().pythonSha));
                              }});
    ASSERT_TRUE(waitFor([&] { return done; }, 60000));
    EXPECT_EQ(said,
              (QStringList{"busy 1", "error ", "status Downloading Python...", "status Installing Python...", "error ",
                           "status ", "busy 0"}));
    EXPECT_TRUE(stamped);
    EXPECT_TRUE(QFileInfo(runtime + "/bin/python3").isExecutable());
}

TEST_F(InstallerTest, BothPartsFromTheMakersArchives)
{
    auto server = Server::maker(Packed::get().release, sandbox.path("state"), {"--downloads-per-hour", "0"});
    ASSERT_TRUE(server);
    serve({server->url()});

    install("python");
    EXPECT_EQ(model->error(), "");
    EXPECT_TRUE(model->havePython());
    EXPECT_FALSE(model->haveLibs());
    ASSERT_GE(statuses.size(), 2);
    EXPECT_EQ(statuses[1], "Downloading Python...");
    EXPECT_TRUE(statuses.contains("Installing Python..."));
    EXPECT_EQ(statuses.last(), "");
    const QString size = QString::asprintf("%.1f", QFileInfo(Packed::get().pythonZip).size() / 1e6);
    EXPECT_TRUE(statuses.contains("Downloading Python... " + size + " of " + size + " MB"))
        << statuses.join(" | ").toStdString();
    // The runtime installed, the libraries next, no way on yet.
    Items page = model->items();
    EXPECT_EQ(shown(page, "pys").text, "Installed");
    EXPECT_EQ(find(page, "install_python"), nullptr);
    EXPECT_TRUE(shown(page, "install_libs").enabled);
    EXPECT_FALSE(shown(page, "continue").enabled);
    EXPECT_FALSE(QFileInfo::exists(downloadFile("python")));

    install("libs");
    EXPECT_EQ(model->error(), "");
    EXPECT_TRUE(model->haveLibs());
    EXPECT_TRUE(statuses.contains("Installing the libraries..."));
    page = model->items();
    EXPECT_EQ(shown(page, "libss").text, "Installed");
    EXPECT_EQ(find(page, "status"), nullptr);
    EXPECT_EQ(find(page, "error"), nullptr);
    EXPECT_TRUE(shown(page, "continue").enabled);
    EXPECT_FALSE(ids(page).contains("install_libs"));
    EXPECT_FALSE(QFileInfo::exists(downloadFile("libs")));

    // The installed interpreter runs on its own libraries.
    const std::optional<QString> out = run(model->python(),
                                           {"-I", "-c",
                                            "import cryptography, numpy, zstandard\n"
                                            "from cryptography.hazmat.primitives.asymmetric import ed25519\n"
                                            "ed25519.Ed25519PrivateKey.generate()\n"
                                            "print(numpy.__file__)"});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->startsWith(model->runtime() + "/lib/python" + Packed::get().version + "/site-packages/"))
        << out->toStdString();
}

TEST_F(InstallerTest, DigestMismatches)
{
    // One byte off: nothing unpacked, no stamp, no file left.
    QByteArray bytes = readBytes(Packed::get().pythonZip);
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
    writeBytes(sandbox.path("off.zip"), bytes);
    auto off = Server::double_("ok", sandbox.path("off.zip"));
    ASSERT_TRUE(off);
    serve({off->url()});
    install("python");
    EXPECT_EQ(model->error(), "Error 133");
    EXPECT_EQ(model->status(), "");
    EXPECT_FALSE(QFileInfo::exists(downloadFile("python")));
    EXPECT_TRUE(unpacked().isEmpty()) << unpacked().join(" ").toStdString();
    EXPECT_EQ(shown(model->items(), "error").text, "Error 133");
    EXPECT_TRUE(shown(model->items(), "install_python").enabled);

    // The exact archive, but the digest written in upper case.
    auto server = Server::maker(Packed::get().release, sandbox.path("state"), {"--downloads-per-hour", "0"});
    ASSERT_TRUE(server);
    settings().pythonSha = Packed::get().pythonSha.toUpper();
    serve({server->url()});
    install("python");
    EXPECT_EQ(model->error(), "Error 133");
    EXPECT_TRUE(unpacked().isEmpty());
}

TEST_F(InstallerTest, DamagedArchiveWithMatchingDigest)
{
    QByteArray bytes = readBytes(Packed::get().libsZip);
    // Cut the archive short: the digest is taken of what is served, the archive is broken.
    bytes.truncate(bytes.size() * 2 / 3);
    writeBytes(sandbox.path("damaged.zip"), bytes);
    settings().libsSha = sha256Hex(sandbox.path("damaged.zip"));
    auto server = Server::double_("ok", sandbox.path("damaged.zip"));
    ASSERT_TRUE(server);
    serve({server->url()});
    Sandbox::installRealPython(*model);
    Sandbox::touch(model->stamp("python", Packed::get().pythonSha));
    install("libs");
    EXPECT_EQ(model->error(), "Error 134");
    EXPECT_FALSE(model->haveLibs());
    EXPECT_FALSE(QFileInfo::exists(model->stamp("libs", settings().libsSha)));
    EXPECT_FALSE(QFileInfo::exists(downloadFile("libs")));
}

// A stamp that cannot be made leaves the part not installed: here a folder
// stands at its path, which no permission bit can make root write through.
TEST_F(InstallerTest, StampThatCannotBeWrittenFails)
{
    auto server = Server::maker(Packed::get().release, sandbox.path("state"), {"--downloads-per-hour", "0"});
    ASSERT_TRUE(server);
    serve({server->url()});
    Sandbox::installRealPython(*model);
    Sandbox::touch(model->stamp("python", Packed::get().pythonSha));
    const QString stamp = model->stamp("libs", settings().libsSha);
    ASSERT_TRUE(QDir().mkpath(stamp));
    EXPECT_FALSE(model->haveLibs()) << "a folder is no stamp";

    install("libs");
    EXPECT_EQ(model->error(), "Error 134");
    EXPECT_FALSE(model->haveLibs());
    const Items page = model->items();
    EXPECT_NE(shown(page, "libss").text, "Installed");
    EXPECT_TRUE(shown(page, "install_libs").enabled);
    EXPECT_FALSE(shown(page, "continue").enabled);
}

TEST_F(InstallerTest, HostileArchiveIsRefused)
{
    const QString zips = sandbox.path("zips");
    ASSERT_TRUE(run(ORVIK_TEST_PYTHON, {ORVIK_SOURCE_DIR "/tests/support/zips.py", zips}));
    auto server = serveRuntime(zips + "/dotdot.zip");
    ASSERT_TRUE(server);
    install("python");
    EXPECT_EQ(model->error(), "Error 134");
    EXPECT_FALSE(QFileInfo::exists(model->root() + "/escaped"));
    EXPECT_FALSE(model->havePython());
}

TEST_F(InstallerTest, TwoQuickPressesStartOneInstallation)
{
    auto server = Server::double_("ok", Packed::get().pythonZip);
    ASSERT_TRUE(server);
    serve({server->url()});
    model->install("python");
    model->install("python");
    model->install("libs");
    ASSERT_TRUE(waitFor([&] { return !model->busy(); }, 60000));
    EXPECT_EQ(server->requests(), (QStringList{"/runtime?platform=" ORVIK_TEST_PLATFORM "&part=python"}));
    EXPECT_TRUE(model->havePython());
}

// Any word but "python" is the libraries: what is asked for, unpacked and
// stamped is theirs.
TEST_F(InstallerTest, WordOtherThanPythonInstallsTheLibraries)
{
    auto server = Server::double_("ok", Packed::get().libsZip);
    ASSERT_TRUE(server);
    serve({server->url()});
    Sandbox::installRealPython(*model);
    Sandbox::touch(model->stamp("python", Packed::get().pythonSha));
    install("libz");
    EXPECT_EQ(model->error(), "");
    EXPECT_EQ(server->requests(), (QStringList{"/runtime?platform=" ORVIK_TEST_PLATFORM "&part=libs"}));
    EXPECT_TRUE(model->haveLibs());
}

TEST_F(InstallerTest, FailureThenSuccessAndTheShortProgressForm)
{
    serve({Server::unreachable()});
    install("python");
    EXPECT_EQ(model->error(), "Error 131");
    EXPECT_EQ(shown(model->items(), "error").text, "Error 131");

    auto server = Server::double_("nolength", Packed::get().pythonZip);
    ASSERT_TRUE(server);
    const QString failed = model->error();
    serve({server->url()});
    // The model made for the new server starts where the failure left the last one.
    model->setError(failed);
    model->showNative();
    ASSERT_EQ(shown(model->items(), "error").text, "Error 131");
    model->install("python");
    // The start of an installation clears the error at once.
    EXPECT_EQ(model->error(), "");
    EXPECT_EQ(find(model->items(), "error"), nullptr);
    EXPECT_EQ(shown(model->items(), "status").text, "Downloading Python...");
    EXPECT_FALSE(shown(model->items(), "install_python").enabled);
    EXPECT_FALSE(shown(model->items(), "continue").enabled);
    ASSERT_TRUE(waitFor([&] { return !model->busy(); }, 60000));
    EXPECT_EQ(model->error(), "");
    EXPECT_TRUE(model->havePython());
    const QRegularExpression shortForm("^Downloading Python\\.\\.\\. [0-9]+\\.[0-9] MB$");
    int progress = 0;
    for (const QString& status : statuses) {
        EXPECT_FALSE(status.contains(" of ")) << status.toStdString();
        progress += shortForm.match(status).hasMatch();
    }
    EXPECT_GT(progress, 0);
}

namespace {

// Everything under a folder, each entry with its kind, permission bits
// and content (a link's target), so that two looks can be compared.
QMap<QString, QString> contents(const QString& folder)
{
    QMap<QString, QString> out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString what = QString::number(int(info.permissions()), 16);
        if (info.isSymLink())
            what += " link " + info.symLinkTarget();
        else if (info.isDir())
            what += " folder";
        else
            what += " file " + QString::fromLatin1(readBytes(path).toHex());
        out[QDir(folder).relativeFilePath(path)] = what;
    }
    return out;
}

}  // namespace

// A runtime folder an older archive left, then a new runtime: it replaces
// the folder as a whole, or, when its archive is damaged, leaves it alone.
TEST_F(InstallerTest, NewRuntimeReplacesTheFolder)
{
    const QString zips = sandbox.path("zips");
    ASSERT_TRUE(run(ORVIK_TEST_PYTHON, {ORVIK_SOURCE_DIR "/tests/support/zips.py", zips}));
    const QString runtime = model->runtime();
    const QString oldSha = QString("0123456789abcdef").repeated(4);
    const auto makeOld = [&] {
        Sandbox::touch(runtime + "/lib/stale.py");
        writeBytes(runtime + "/lib/stale.py", "import gone\n");
        writeBytes(runtime + "/pyvenv.cfg", "home = /old/bin\n");
        Sandbox::touch(model->stamp("python", oldSha));
        Sandbox::touch(model->stamp("libs", Packed::get().libsSha));
    };

    // A damaged archive whose digest matched: the old folder stays as it was.
    makeOld();
    const QMap<QString, QString> before = contents(runtime);
    auto damaged = serveRuntime(zips + "/damaged.zip");
    ASSERT_TRUE(damaged);
    install("python");
    EXPECT_EQ(model->error(), "Error 134");
    EXPECT_EQ(contents(runtime), before);
    EXPECT_FALSE(QFileInfo::exists(runtime + ".new"));
    EXPECT_FALSE(QFileInfo::exists(model->stamp("python", settings().pythonSha)));

    // A good one, with the leftovers of an attempt cut short beside the folder.
    Sandbox::touch(runtime + ".new/lib/half.py");
    Sandbox::touch(runtime + ".old/pyvenv.cfg");
    auto good = serveRuntime(zips + "/good.zip");
    ASSERT_TRUE(good);
    install("python");
    EXPECT_EQ(model->error(), "");
    const QString stamp = QFileInfo(model->stamp("python", settings().pythonSha)).fileName();
    EXPECT_EQ(tree(runtime), (QStringList{stamp, "bin", "bin/tool", "lib", "lib/data.txt", "lib/tool"}));
    EXPECT_TRUE(QFileInfo(runtime + "/bin/tool").isExecutable());
    EXPECT_FALSE(QFileInfo::exists(runtime + ".new"));
    EXPECT_FALSE(QFileInfo::exists(runtime + ".old"));
    EXPECT_FALSE(model->haveLibs());
}
