#include "support/Servers.h"

#include "setup/Extract.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

int mode(const QString& file)
{
    struct stat st { };
    return ::lstat(QFile::encodeName(file).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class ExtractTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(run(ORVIK_TEST_PYTHON, {ORVIK_SOURCE_DIR "/tests/support/zips.py", zips.path()}));
        // The destination sits two levels down, so that "..", absolute
        // names and links have somewhere to escape to.
        outside = work.path();
        destination = outside + "/dest/inner";
        QDir().mkpath(destination);
    }

    QString zip(const QString& name) const { return zips.path() + "/" + name + ".zip"; }

    QTemporaryDir zips;
    QTemporaryDir work;
    QString outside;
    QString destination;
};

}  // namespace

TEST_F(ExtractTest, FilesFoldersModesAndInsideLinks)
{
    // Files already there are written over; a link standing where a file goes is replaced, not followed.
    writeBytes(outside + "/target", "untouched");
    QDir().mkpath(destination + "/lib");
    writeBytes(destination + "/lib/data.txt", "old");
    ASSERT_TRUE(QFile::link(outside + "/target", destination + "/bin-tool-was-here"));
    QDir().mkpath(destination + "/bin");
    ASSERT_TRUE(QFile::link(outside + "/target", destination + "/bin/tool"));

    ASSERT_TRUE(extractZip(zip("good"), destination));
    EXPECT_EQ(tree(destination),
              (QStringList{"bin", "bin-tool-was-here", "bin/tool", "lib", "lib/data.txt", "lib/tool"}));
    const QFileInfo tool(destination + "/bin/tool");
    EXPECT_FALSE(tool.isSymLink());
    EXPECT_TRUE(tool.isExecutable());
    EXPECT_EQ(mode(destination + "/bin/tool"), 0755);
    EXPECT_EQ(mode(destination + "/lib/data.txt"), 0644);
    EXPECT_EQ(readBytes(destination + "/lib/data.txt"), QByteArray("plain data\n").repeated(100));
    EXPECT_FALSE(QFileInfo(destination + "/lib/data.txt").isExecutable());
    EXPECT_EQ(QFileInfo(destination + "/lib/tool").symLinkTarget(), destination + "/bin/tool");
    EXPECT_EQ(readBytes(outside + "/target"), "untouched");
}

// The archive's mode bits pass through the process's umask, and group and
// others never get write access, whatever the umask.
TEST_F(ExtractTest, ModesFollowTheUmaskAndNeverOpenWriting)
{
    struct Case {
        mode_t umask;
        int folder, program, file;
    };
    for (const Case& c : {Case{022, 0755, 0755, 0644}, Case{077, 0700, 0700, 0600}, Case{0, 0755, 0755, 0644},
                          Case{027, 0750, 0750, 0640}}) {
        SCOPED_TRACE(c.umask);
        QTemporaryDir into;
        const mode_t old = ::umask(c.umask);
        const bool ok = extractZip(zip("open"), into.path());
        ::umask(old);
        ASSERT_TRUE(ok);
        EXPECT_EQ(mode(into.path() + "/bin"), c.folder);
        EXPECT_EQ(mode(into.path() + "/bin/tool"), c.program);
        EXPECT_EQ(mode(into.path() + "/lib/data.txt"), c.file);
    }
}

TEST_F(ExtractTest, HostileAndDamagedArchivesAreRefused)
{
    const QStringList before = tree(outside);
    for (const char* name : {"absolute", "dotdot", "linkout", "linkchain", "through", "device", "damaged"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(extractZip(zip(name), destination));
        // Nothing outside the destination, and nothing that leads out of it.
        QStringList now = tree(outside);
        now.erase(std::remove_if(now.begin(), now.end(), [](const QString& p) { return p.startsWith("dest/inner/"); }),
                  now.end());
        EXPECT_EQ(now, before);
        for (const QString& path : tree(destination)) {
            const QFileInfo info(destination + "/" + path);
            if (info.isSymLink()) {
                const QString target = info.symLinkTarget();
                EXPECT_TRUE(target == destination || target.startsWith(destination + "/")) << path.toStdString();
            }
            // A member below a link is never written through it: whatever
            // share got there first, a file stands only in real folders.
            if (info.isFile() && !info.isSymLink()) {
                EXPECT_EQ(info.canonicalFilePath(), QFileInfo(destination).canonicalFilePath() + "/" + path)
                    << path.toStdString();
            }
        }
    }
    EXPECT_FALSE(QFileInfo::exists(zips.path() + "/escaped"));
    EXPECT_FALSE(QFileInfo::exists(destination + "/dev"));
}

TEST_F(ExtractTest, NotAnArchive)
{
    writeBytes(work.path() + "/plain.zip", "this is no archive");
    EXPECT_FALSE(extractZip(work.path() + "/plain.zip", destination));
    EXPECT_FALSE(extractZip(work.path() + "/missing.zip", destination));
    EXPECT_FALSE(extractZip(zip("good"), work.path() + "/no-such-folder"));
}
