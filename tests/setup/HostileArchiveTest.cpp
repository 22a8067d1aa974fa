// The hostile ZIP corpus of hostile_archives.py, each archive run through
// extractZip and through a whole installation whose digest is the
// archive's own, so that extraction alone decides. An archive is either
// refused (Error 134, no stamp) or unpacked; either way nothing may appear
// outside the destination, and no link may lead out of it.

#include "support/Servers.h"

#include "support/Sandbox.h"
#include "setup/Digest.h"
#include "setup/Extract.h"
#include "model/BuildSettings.h"
#include "setup/Installer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

namespace {

enum class Outcome { Refused, Unpacked };

struct Case {
    const char* name;
    Outcome outcome;
    // What must stand in the destination afterwards, when that says more
    // than "nothing outside".
    std::function<void(const QString& destination)> check;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// The tree of `folder` without what lies in `inner` (a folder below it).
QStringList treeWithout(const QString& folder, const QString& inner)
{
    const QString skip = QDir(folder).relativeFilePath(inner);
    QStringList out;
    for (const QString& path : tree(folder))
        if (path != skip && !path.startsWith(skip + "/"))
            out << path;
    return out;
}

struct stat lstatOf(const QString& file)
{
    struct stat st { };
    st.st_mode = 0;
    ::lstat(QFile::encodeName(file).constData(), &st);
    return st;
}

void treeIs(const QString& destination, const QStringList& expected)
{
    EXPECT_EQ(tree(destination), expected);
}

const Case CASES[] = {
    // Names that leave the destination.
    {"abs", Outcome::Refused, {}},
    {"abs-dir", Outcome::Refused, {}},
    {"absolute", Outcome::Refused, {}},
    {"dotdot", Outcome::Refused, {}},
    {"up1", Outcome::Refused, {}},
    {"up2", Outcome::Refused, {}},
    {"a-up2", Outcome::Refused, {}},
    {"ab-up3", Outcome::Refused, {}},
    {"abc-up4", Outcome::Refused, {}},
    {"dot-up", Outcome::Refused, {}},
    {"up-inside", Outcome::Refused, {}},
    {"up-dir", Outcome::Refused, {}},
    // The reader turns backslashes into "/", so these are ".." names too.
    {"bs-up", Outcome::Refused, {}},
    {"bs-a-up2", Outcome::Refused, {}},
    {"bs-up-fat", Outcome::Refused, {}},
    // A drive letter is an ordinary name here: it stays inside.
    {"drive-slash", Outcome::Unpacked,
     [](const QString& d) {
         treeIs(d, {"C:", "C:/x"});
     }},
    {"drive-bs", Outcome::Unpacked,
     [](const QString& d) {
         treeIs(d, {"C:", "C:/x"});
     }},
    {"drive-rel", Outcome::Unpacked, [](const QString& d) { treeIs(d, {"c:x"}); }},
    // Links that lead out, and members written through links.
    {"link-abs", Outcome::Refused, {}},
    {"link-rel", Outcome::Refused, {}},
    {"link-abs-alone", Outcome::Refused, {}},
    {"link-deep", Outcome::Refused, {}},
    {"linkout", Outcome::Refused, {}},
    {"linkchain", Outcome::Refused, {}},
    {"through", Outcome::Refused, {}},
    // Duplicate names: a later file is written over an earlier file or
    // link, never through it; a folder is never replaced, nor made where
    // a file or link stands.
    {"dup-file", Outcome::Unpacked, [](const QString& d) { EXPECT_EQ(readBytes(d + "/f"), "two"); }},
    {"dup-dir-file", Outcome::Refused, {}},
    {"dup-file-dir", Outcome::Refused, {}},
    {"dup-file-child", Outcome::Refused, {}},
    {"dup-file-link", Outcome::Unpacked,
     [](const QString& d) { EXPECT_EQ(QFileInfo(d + "/f").symLinkTarget(), d + "/g"); }},
    {"dup-file-linkout", Outcome::Refused, {}},
    {"dup-link-file", Outcome::Unpacked,
     [](const QString& d) {
         treeIs(d, {"l", "sub"});
         EXPECT_TRUE(S_ISREG(lstatOf(d + "/l").st_mode));
         EXPECT_EQ(readBytes(d + "/l"), "x");
     }},
    {"dup-link-dir", Outcome::Refused, {}},
    // Special files. The ZIP reader has no pipes: one arrives as an empty
    // regular file, which is what is made.
    {"device", Outcome::Refused, {}},
    {"blk", Outcome::Refused, {}},
    {"sock", Outcome::Refused, {}},
    {"fifo", Outcome::Unpacked,
     [](const QString& d) {
         const struct stat st = lstatOf(d + "/fifo");
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(st.st_size, 0);
     }},
    {"setid", Outcome::Unpacked, [](const QString& d) { EXPECT_EQ(lstatOf(d + "/tool").st_mode & 07777, 0755u); }},
    // Sizes and checksums that do not hold. The bomb's headers say 1024
    // bytes: no more than that may reach the disk.
    {"bomb", Outcome::Refused, [](const QString& d) { EXPECT_LE(lstatOf(d + "/bomb").st_size, 1024); }},
    {"size-large", Outcome::Refused, {}},
    {"crc", Outcome::Refused, {}},
    {"damaged", Outcome::Refused, {}},
    // A sound archive, and that archive cut short at every tenth.
    {"whole", Outcome::Unpacked,
     [](const QString& d) {
         treeIs(d, {"README", "bin", "bin/pkg", "bin/run", "pkg", "pkg/__init__.py", "pkg/data.bin"});
         EXPECT_EQ(lstatOf(d + "/bin/run").st_mode & 0777, 0755u);
         EXPECT_EQ(QFileInfo(d + "/bin/pkg").symLinkTarget(), d + "/pkg");
     }},
    {"cut00", Outcome::Refused, {}},
    {"cut10", Outcome::Refused, {}},
    {"cut20", Outcome::Refused, {}},
    {"cut30", Outcome::Refused, {}},
    {"cut40", Outcome::Refused, {}},
    {"cut50", Outcome::Refused, {}},
    {"cut60", Outcome::Refused, {}},
    {"cut70", Outcome::Refused, {}},
    {"cut80", Outcome::Refused, {}},
    {"cut90", Outcome::Refused, {}},
};

// The corpus, made once per program.
const QString& corpus()
{
    static const QString folder = [] {
        const QString out = programFolder() + "/hostile";
        EXPECT_TRUE(run(ORVIK_TEST_PYTHON, {ORVIK_SOURCE_DIR "/tests/support/hostile_archives.py", out}));
        return out;
    }();
    return folder;
}

// Every link below the destination leads to the destination or below it.
void linksStayInside(const QString& destination)
{
    for (const QString& path : tree(destination)) {
        const QFileInfo info(destination + "/" + path);
        if (!info.isSymLink())
            continue;
        const QString target = QDir::cleanPath(info.symLinkTarget());
        EXPECT_TRUE(target == destination || target.startsWith(destination + "/"))
            << path.toStdString() << " -> " << target.toStdString();
    }
}

class HostileArchive : public ::testing::TestWithParam<Case> {
protected:
    QString archive() const { return corpus() + "/" + GetParam().name + ".zip"; }

    void expectInside(const QString& destination) const
    {
        linksStayInside(destination);
        if (GetParam().check)
            GetParam().check(destination);
    }
};

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name = info.param.name;
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name;
}

}  // namespace

TEST_P(HostileArchive, Extract)
{
    ASSERT_TRUE(QFileInfo::exists(archive()));
    // Four empty levels above the destination, and a sentinel beside it.
    QTemporaryDir work;
    const QString destination = work.path() + "/a/b/c/d/dest";
    QDir().mkpath(destination);
    QDir().mkpath(work.path() + "/a/b/c/d/sentinel");
    writeBytes(work.path() + "/a/b/c/d/sentinel/keep", "keep");
    const QStringList around = treeWithout(work.path(), destination);
    const QStringList corpusBefore = tree(corpus());

    const bool unpacked = extractZip(archive(), destination);
    EXPECT_EQ(unpacked, GetParam().outcome == Outcome::Unpacked);
    EXPECT_EQ(treeWithout(work.path(), destination), around);
    EXPECT_EQ(tree(corpus()), corpusBefore);
    EXPECT_EQ(readBytes(work.path() + "/a/b/c/d/sentinel/keep"), "keep");
    expectInside(destination);
}

TEST_P(HostileArchive, Install)
{
    ASSERT_TRUE(QFileInfo::exists(archive()));
    Sandbox sandbox;
    ModelSettings settings = ModelSettings::baked();
    InstallSettings& s = settings.install;
    s.download = Downloader::Settings{{}, Certs::get().der("self"), ORVIK_TEST_PLATFORM, sandbox.path("tmp"), 5000};
    s.pythonVersion = "3.13";
    s.libsSha = sha256Hex(archive());
    QDir().mkpath(sandbox.path("tmp"));
    auto server = Server::double_("ok", archive());
    ASSERT_TRUE(server);
    s.download.servers = {server->url()};
    std::unique_ptr<Model> model = sandbox.model(settings);

    // The libraries go deepest: root/runtime/lib/python3.13/site-packages.
    const QString destination = installFolder(model->runtime(), SetupPart::libs, "3.13");
    const QString stamp = model->stamp("libs", s.libsSha);
    QDir().mkpath(destination);
    QDir().mkpath(destination + "/../sentinel");
    writeBytes(destination + "/../sentinel/keep", "keep");
    const QStringList around = treeWithout(sandbox.path(), destination);
    const QStringList corpusBefore = tree(corpus());

    model->install("libs");
    ASSERT_TRUE(waitFor([&] { return !model->busy(); }, 60000));

    const bool unpacked = GetParam().outcome == Outcome::Unpacked;
    EXPECT_EQ(model->error(), unpacked ? "" : "Error 134");
    EXPECT_EQ(QFileInfo::exists(stamp), unpacked);
    QStringList now = treeWithout(sandbox.path(), destination);
    now.removeAll(QDir(sandbox.path()).relativeFilePath(stamp));
    EXPECT_EQ(now, around);  // also: the download file is gone
    EXPECT_EQ(tree(corpus()), corpusBefore);
    expectInside(destination);
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileArchive, ::testing::ValuesIn(CASES), caseName);
