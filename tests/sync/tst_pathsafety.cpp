/*
 * Checks the path rules that protect an installation folder: resolving manifest paths, matching
 * preserve rules, judging what stands at a target, deleting, and walking the tree. Before every
 * test row, init() builds a fresh tree in which App lies next to Application, and links inside App
 * lead out to it, so a bare prefix comparison or a followed link shows up as an escape. Links that
 * could not be made are remembered with the reason, and rows that need them are skipped. Several
 * test methods share their name with the function they test, which is why those calls start with
 * "::".
 */
#include "platform/fileattributes.h"
#include "sync/pathsafety.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testlinks.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// True when no component of path below base is a link.
bool noLinkBelow(const QString &base, const QString &path)
{
    QString current = base;
    // The +1 drops the slash after base, so path must begin with base and a slash; the caller
    // checks that first. For base /t/App and path /t/App/real/x, the entries examined are
    // /t/App/real and /t/App/real/x.
    for (const QString &part : path.mid(base.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current += QLatin1Char('/') + part;
        if (entryKind(current) == EntryKind::Link)
            return false;
    }
    return true;
}

// A shell link (.lnk) file, an ordinary file the shell follows: on Windows a
// real one made by Qt, elsewhere a file of that name.
bool makeShellLink(const QString &target, const QString &path)
{
#ifdef Q_OS_WIN
    return QFile::link(target, path);
#else
    Q_UNUSED(target)
    return writeFile(path, "shell link");
#endif
}

} // namespace

// Skips the row when a link its path needs could not be made here (see makeLink).
#define SKIP_WITHOUT_LINK(path)                                                                                    \
    do {                                                                                                           \
        const QString reason_ = missingLinkOn(path);                                                               \
        if (!reason_.isEmpty())                                                                                    \
            QSKIP(qPrintable(reason_));                                                                            \
    } while (false)

class PathSafetyTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void representableNames_data();
    void representableNames();
    void resolveInside_data();
    void resolveInside();
    void noManifestPathEscapes();
    void isPathInside_data();
    void isPathInside();
    void isPreserved_data();
    void isPreserved();
    void checkTargetKind_data();
    void checkTargetKind();
    void removePlainFile_data();
    void removePlainFile();
    void removeFailureNamesTheCause();
    void removeFolderInside_data();
    void removeFolderInside();
    void walkListsFilesOnly();
    void walkOfSubFolderIsRelativeToInstallation();
    void walkStopsWhenVisitorSaysSo();

private:
    // Replacing the object in init() deletes the previous tree, so changes made by one row do not
    // reach the next.
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_base;    // <tmp>/App
    QString m_outside; // <tmp>/Application, the folder the links point to
    QHash<QString, QString> m_missingLinks; // link below the base -> why it could not be made

    // Why a link on the way to path (below the base) is missing; empty when none is.
    QString missingLinkOn(const QString &path) const
    {
        for (auto it = m_missingLinks.cbegin(); it != m_missingLinks.cend(); ++it) {
            // The slash keeps the match to whole components: a missing "dangling" affects
            // "dangling/x" but not "dangling2". The path is compared as written, without
            // normalising, so a row must spell the link as the key does.
            if (path == it.key() || path.startsWith(it.key() + QLatin1Char('/')))
                return it.value();
        }
        return QString();
    }
};

void PathSafetyTest::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // Cleaned once here, because the tests compare results with m_base plus a slash as plain text.
    m_base = QDir::cleanPath(m_dir->path()) + QStringLiteral("/App");
    m_outside = QDir::cleanPath(m_dir->path()) + QStringLiteral("/Application");
    QVERIFY(QDir().mkpath(m_base + "/real/sub"));
    QVERIFY(writeFile(m_base + "/real/a.txt", "x"));
    QVERIFY(writeFile(m_outside + "/existing.bin", "x"));
    QVERIFY(writeFile(m_outside + "/x", "x"));
    // "data" plays the junction: a folder link leading out of the installation.
    QString why;
    // This link is required, and the test fails without it. The two links below may be impossible
    // to create on some systems, so their failure is recorded and just the rows that use them are
    // skipped.
    QVERIFY2(makeLink(m_outside, m_base + "/data", &why), qPrintable(why));
    // The test object lives through all rows, so reasons from the previous tree have to go before
    // new ones are added.
    m_missingLinks.clear();
    if (!makeLink(m_outside + "/existing.bin", m_base + "/real/file-link", &why))
        m_missingLinks.insert(QStringLiteral("real/file-link"), why);
    // The target is never created, which makes this a link that exists while what it names does
    // not.
    if (!makeLink(m_base + "/nowhere", m_base + "/dangling", &why))
        m_missingLinks.insert(QStringLiteral("dangling"), why);
    // Shell links are files, whatever they name.
    QVERIFY(makeShellLink(m_outside, m_base + "/real/folder.lnk"));
    QVERIFY(makeShellLink(m_base + "/nowhere", m_base + "/real/gone.lnk"));
}

void PathSafetyTest::resolveInside_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("expected"); // path below the base, or the error with %1 = relativePath

    const QString illegal = QStringLiteral("文件清单包含非法相对路径：%1");
    const QString link = QStringLiteral("文件路径包含符号链接或重解析点，已拒绝：%1");

    // Cleaning turns "sub/../../x" into "../x"; the leading folder name does not hide the climb.
    QTest::newRow("climbs out after normalising") << "sub/../../x" << illegal;
    // This leads to <tmp>/Application/x, whose text starts with <tmp>/App. A prefix test without
    // the separating slash would take it for a path inside the base.
    QTest::newRow("sibling folder with the base as prefix") << "../Application/x" << illegal;
    QTest::newRow("dot prefix") << "./a.txt" << "a.txt";
    // Outer blanks are trimmed and backslashes become slashes before the path is judged.
    QTest::newRow("backslashes and spaces") << "  real\\sub\\f.bin " << "real/sub/f.bin";
    QTest::newRow("inner dot-dot staying inside") << "real/sub/../a.txt" << "real/a.txt";
    // Drive letters, backslash roots and UNC forms are refused on every system, also where a colon
    // or a backslash would be an ordinary character in a file name.
    QTest::newRow("drive letter with slash") << "C:/Windows/x.dll" << illegal;
    QTest::newRow("drive letter without slash") << "C:x.dll" << illegal;
    QTest::newRow("rooted") << "/etc/passwd" << illegal;
    QTest::newRow("rooted with backslash") << "\\Windows\\x" << illegal;
    QTest::newRow("UNC") << "\\\\server\\share\\x" << illegal;
    QTest::newRow("empty") << "" << illegal;
    QTest::newRow("only a dot") << "." << illegal;
    QTest::newRow("through folder link, file missing") << "data/x.bin" << link;
    QTest::newRow("through folder link, file exists") << "data/existing.bin" << link;
    // The last component is checked for links too, not just the folders leading to it.
    QTest::newRow("the folder link itself") << "data" << link;
    QTest::newRow("final file is a link") << "real/file-link" << link;
    QTest::newRow("dangling link on the way") << "dangling/x" << link;
    // Missing components are no reason to refuse, since a new file may belong in a folder that
    // does not exist yet.
    QTest::newRow("missing folder on the way") << "missing/deeper/x.bin" << "missing/deeper/x.bin";
    QTest::newRow("existing file") << "real/a.txt" << "real/a.txt";
    QTest::newRow("shell link to a folder") << "real/folder.lnk" << "real/folder.lnk";
    // A shell link counts as a file and not as a link, so the link check lets it pass. Whether
    // anything can exist below a file is not decided here.
    QTest::newRow("below a shell link") << "real/folder.lnk/x" << "real/folder.lnk/x";
    // Windows path forms, whichever system reads the manifest.
    QTest::newRow("long path prefix") << "\\\\?\\C:\\x" << illegal;
    QTest::newRow("UNC long path prefix") << "\\\\?\\UNC\\server\\share\\x" << illegal;
    QTest::newRow("device path") << "\\\\.\\C:\\x" << illegal;
    QTest::newRow("object manager path") << "\\??\\C:\\x" << illegal;
    QTest::newRow("forward-slashed UNC") << "//server/share/x" << illegal;
    // On NTFS a colon after a file name selects a stream of that file, so the name would reach
    // into "real/a.txt" instead of naming a file of its own.
    QTest::newRow("alternate data stream") << "real/a.txt:hidden" << illegal;
    QTest::newRow("default data stream") << "real/a.txt::$DATA" << illegal;
    QTest::newRow("drive-relative in a folder") << "real/C:x" << illegal;
    QTest::newRow("device name") << "bin/CON" << illegal;
    QTest::newRow("device name with extension") << "nul.txt" << illegal;
    // Windows ignores the blanks before the extension and still sees COM1.
    QTest::newRow("device name before blanks") << "bin/com1 .log" << illegal;
    QTest::newRow("console device") << "CONIN$" << illegal;
    QTest::newRow("numbered device with superscript") << "lpt\u00b9" << illegal;
    QTest::newRow("trailing dot") << "real/a.txt." << illegal;
    QTest::newRow("folder with a trailing blank") << "real /a.txt" << illegal;
    QTest::newRow("folder with a trailing dot") << "real./a.txt" << illegal;
    // To a plain clean-up, ".. " with a blank is an ordinary name and stays in the path. Windows
    // drops the trailing blank when opening it, which would turn it into a step up.
    QTest::newRow("dots and blanks climbing") << "real/.. /.. /x" << illegal;
    QTest::newRow("three dots") << "real/.../x" << illegal;
    QTest::newRow("wildcard") << "real/*.txt" << illegal;
    QTest::newRow("control character") << "real/a\tb" << illegal;
}

void PathSafetyTest::resolveInside()
{
    QFETCH(QString, relativePath);
    QFETCH(QString, expected);
    // This has to be a macro: QSKIP returns from the function it stands in, so inside a helper it
    // would leave the helper and the test would go on.
    SKIP_WITHOUT_LINK(relativePath);

    QString absolute = QStringLiteral("untouched");
    QString errorText;
    const bool ok = ::resolveInside(m_base, relativePath, &absolute, &errorText);
    // A "%1" in the expected text marks a refusal; other rows hold the path below the base.
    if (expected.contains(QLatin1String("%1"))) {
        QVERIFY2(!ok, qPrintable(absolute));
        // The message quotes the manifest's own spelling, with backslashes left as they were, so
        // the entry can be found again.
        QCOMPARE(errorText, expected.arg(relativePath));
        QCOMPARE(absolute, QStringLiteral("untouched"));
    } else {
        QVERIFY2(ok, qPrintable(errorText));
        QCOMPARE(absolute, m_base + QLatin1Char('/') + expected);
        // The base may be given with backslashes, a trailing slash and dot steps.
        QString again;
        // "/real/..//" cleans back to the base itself, so both calls must agree. Passing nullptr
        // also covers callers that do not want the error text.
        QVERIFY(::resolveInside(m_base + "/real/..//", relativePath, &again, nullptr));
        QCOMPARE(again, absolute);
    }
}

// Whatever a manifest says, the result stays below the base and never passes a link.
void PathSafetyTest::noManifestPathEscapes()
{
    const QStringList tokens{"..", ".", "", "data", "real", "x", "C:", "\\", "/", "Application", "dangling", "~"};
    QStringList candidates{QString()};
    for (int depth = 0; depth < 3; ++depth) {
        QStringList longer;
        for (const QString &prefix : candidates) {
            for (const QString &token : tokens) {
                // Each round adds 12 tokens with 3 endings, so three rounds give 36 * 36 * 36 =
                // 46656 candidates. The empty token with no ending repeats the prefix, which keeps
                // the shorter paths in the list although it is replaced every round.
                longer << prefix + token + "/" << prefix + token + "\\" << prefix + token;
            }
        }
        candidates = longer;
    }
    int accepted = 0;
    for (const QString &candidate : qAsConst(candidates)) {
        QString absolute;
        if (!::resolveInside(m_base, candidate, &absolute, nullptr))
            continue;
        ++accepted;
        QVERIFY2(absolute.startsWith(m_base + QLatin1Char('/')), qPrintable(candidate + " -> " + absolute));
        // A result that cleaning would still change contains dot steps or doubled slashes, and
        // then the prefix check above would prove little.
        QVERIFY2(QDir::cleanPath(absolute) == absolute, qPrintable(candidate + " -> " + absolute));
        // The disk is examined here and not the resolver's answer, so the check stays valid if
        // "dangling" could not be made.
        QVERIFY2(noLinkBelow(m_base, absolute), qPrintable(candidate + " -> " + absolute));
    }
    QVERIFY(accepted > 0); // the generator does produce usable paths
}

void PathSafetyTest::isPathInside_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("inside");

    QTest::newRow("sibling sharing the prefix") << "C:/App" << "C:/Application/x" << false;
    QTest::newRow("below") << "C:/App" << "C:/App/x" << true;
    QTest::newRow("base with trailing slash") << "C:/App/" << "C:/App/x" << true;
    QTest::newRow("letter case ignored") << "C:/app" << "c:/APP/x" << true;
    // Inside means strictly below: the base does not contain itself, with or without a trailing
    // slash.
    QTest::newRow("the base itself") << "C:/App" << "C:/App" << false;
    QTest::newRow("the base with a slash") << "C:/App" << "C:/App/" << false;
    QTest::newRow("parent") << "C:/App" << "C:/" << false;
    // This base already ends in a slash. Adding another would give "//", which "/x" does not start
    // with.
    QTest::newRow("file-system root") << "/" << "/x" << true;
}

void PathSafetyTest::isPathInside()
{
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(bool, inside);
    QCOMPARE(::isPathInside(base, path), inside);
}

void PathSafetyTest::isPreserved_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("rules");
    QTest::addColumn<bool>("preserved");

    const QStringList logs{"logs/**"};
    QTest::newRow("logs/** the folder itself") << "logs" << logs << true;
    QTest::newRow("logs/** a file") << "logs/a.txt" << logs << true;
    QTest::newRow("logs/** deep, other case") << "LOGS/deep/b.txt" << logs << true;
    QTest::newRow("logs/** not logs.txt") << "logs.txt" << logs << false;
    QTest::newRow("logs/** not logsX/a") << "logsX/a" << logs << false;

    const QStringList ini{"*.ini"};
    QTest::newRow("*.ini top level") << "settings.ini" << ini << true;
    QTest::newRow("*.ini upper case") << "SETTINGS.INI" << ini << true;
    // A single "*" does not cross a slash.
    QTest::newRow("*.ini not in a folder") << "conf/settings.ini" << ini << false;
    const QStringList deepIni{"**/*.ini"};
    QTest::newRow("**/*.ini in a folder") << "conf/settings.ini" << deepIni << true;
    QTest::newRow("**/*.ini deeper") << "a/b/c.ini" << deepIni << true;
    QTest::newRow("**/*.ini not top level") << "settings.ini" << deepIni << false;

    const QStringList tmp{"cache/?.tmp"};
    QTest::newRow("? one character") << "cache/a.tmp" << tmp << true;
    QTest::newRow("? not two") << "cache/ab.tmp" << tmp << false;
    QTest::newRow("? not a slash") << "cache//.tmp" << tmp << false;

    const QStringList literal{"data(1).bin"};
    // Characters with a meaning in regular expressions stand for themselves in a rule. Without
    // escaping, "(1)" would be a group and match "data1.bin", as the next row shows.
    QTest::newRow("regex characters literal") << "data(1).bin" << literal << true;
    QTest::newRow("parentheses not a group") << "data1.bin" << literal << false;
    QTest::newRow("dot not any character") << "data(1)xbin" << literal << false;
    QTest::newRow("brackets literal") << "[ab].txt" << QStringList{"[ab].txt"} << true;
    QTest::newRow("brackets not a class") << "a.txt" << QStringList{"[ab].txt"} << false;
    QTest::newRow("plus and caret literal") << "a+^b" << QStringList{"a+^b"} << true;

    // The .update folder is kept without any rule being given, so an empty rule list does not
    // expose it.
    QTest::newRow(".update without rules") << ".update" << QStringList() << true;
    QTest::newRow(".update content") << ".update/installed-manifest.json" << QStringList() << true;
    QTest::newRow(".update content, other case") << ".UPDATE/staging/1/a" << QStringList() << true;
    QTest::newRow(".update folder, other case") << ".UPDATE" << QStringList() << false;
    QTest::newRow(".updates is another folder") << ".updates/a" << QStringList() << false;
    // The path cleans to "logs/a.txt" before it is compared; "x" and ".." cancel each other out.
    QTest::newRow("path normalised first") << "./logs\\x/../a.txt" << logs << true;
    QTest::newRow("rule trimmed and slashed") << "logs/a.txt" << QStringList{"  logs\\**  "} << true;
    QTest::newRow("later rule matches") << "user.cfg" << QStringList{"*.ini", "logs/**", "user.cfg"} << true;
    QTest::newRow("no rule matches") << "bin/app.exe" << QStringList{"*.ini", "logs/**"} << false;
    // Ignoring letter case has to work beyond ASCII: "Ä" in the path meets "ä" in the rule.
    QTest::newRow("non-ASCII names") << "配置/Ärger.ini" << QStringList{"配置/ärger.*"} << true;
    QTest::newRow("** inside a rule") << "a/b/c/z" << QStringList{"a/**/z"} << true;
    // A rule must cover the path to its end, so ".ini" in the middle of a name is not enough.
    QTest::newRow("whole path must match") << "old/settings.ini.bak" << QStringList{"**/*.ini"} << false;
}

void PathSafetyTest::isPreserved()
{
    QFETCH(QString, path);
    QFETCH(QStringList, rules);
    QFETCH(bool, preserved);
    QCOMPARE(::isPreserved(path, rules), preserved);
    // Asking again (compiled rules are reused) gives the same answer.
    QCOMPARE(::isPreserved(path, rules), preserved);
}

void PathSafetyTest::checkTargetKind_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("error"); // empty: no conflict

    // The operations travel through the table as int and are cast back in checkTargetKind(), which
    // avoids declaring the enum as a meta-type.
    const int install = int(TargetOperation::InstallFile);
    const int remove = int(TargetOperation::RemoveFile);
    const int create = int(TargetOperation::CreateDirectory);
    const QString isDirectory = QStringLiteral("下载目标路径已是目录，已拒绝：%1");
    const QString removeDirectory = QStringLiteral("更新清单要求移除目录，已拒绝：%1");
    const QString notDirectory = QStringLiteral("目录操作目标路径不是目录，已拒绝：%1");

    QTest::newRow("install over file") << "real/a.txt" << install << "";
    QTest::newRow("install over folder") << "real/sub" << install << isDirectory;
    QTest::newRow("install missing") << "real/new.txt" << install << "";
    QTest::newRow("remove file") << "real/a.txt" << remove << "";
    QTest::newRow("remove folder") << "real/sub" << remove << removeDirectory;
    QTest::newRow("remove missing") << "real/new.txt" << remove << "";
    QTest::newRow("create over folder") << "real/sub" << create << "";
    QTest::newRow("create over file") << "real/a.txt" << create << notDirectory;
    // A dangling link still occupies the name, so it is a conflict and not a missing entry.
    QTest::newRow("create over dangling link") << "dangling" << create << notDirectory;
    QTest::newRow("create missing") << "real/newdir" << create << "";
    // On Windows QFileInfo follows .lnk files, so asking it for a folder would describe the
    // target. The link itself is a file and may be replaced like one.
    QTest::newRow("install over a shell link to a folder") << "real/folder.lnk" << install << "";
    QTest::newRow("create over a shell link to a folder") << "real/folder.lnk" << create << notDirectory;
    QTest::newRow("create over a shell link to nothing") << "real/gone.lnk" << create << notDirectory;
}

void PathSafetyTest::checkTargetKind()
{
    QFETCH(QString, name);
    QFETCH(int, operation);
    QFETCH(QString, error);
    SKIP_WITHOUT_LINK(name);

    const QString target = m_base + QLatin1Char('/') + name;
    const QFileInfo info(target);
    // QFileInfo::exists() follows links and reports a dangling one as absent. entryKind() looks at
    // the entry itself, which the dangling link row depends on.
    const bool exists = entryKind(info) != EntryKind::Missing;
    QString errorText;
    const bool ok = ::checkTargetKind(info, exists, TargetOperation(operation), &errorText);
    QCOMPARE(ok, error.isEmpty());
    // This message shows the path with native separators, so on Windows the expected text needs
    // backslashes.
    if (!ok)
        QCOMPARE(errorText, error.arg(QDir::toNativeSeparators(target)));
}

void PathSafetyTest::removePlainFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("removed"); // false: refused and left in place

    QTest::newRow("read-only file") << "readonly.txt" << true;
    QTest::newRow("hidden and system file") << "marked.txt" << true;
    // A file that is already gone counts as removed, so a repeated removal succeeds.
    QTest::newRow("missing") << "absent.txt" << true;
    QTest::newRow("folder") << "real/sub" << false;
    QTest::newRow("link to a file") << "real/file-link" << false;
    QTest::newRow("dangling link") << "dangling" << false;
    QTest::newRow("folder link") << "data" << false;
    QTest::newRow("shell link to a folder") << "real/folder.lnk" << true;
    QTest::newRow("shell link to nothing") << "real/gone.lnk" << true;
}

void PathSafetyTest::removePlainFile()
{
    QFETCH(QString, name);
    QFETCH(bool, removed);
    SKIP_WITHOUT_LINK(name);

    QVERIFY(writeFile(m_base + "/readonly.txt", "x"));
    // Windows refuses to delete a file with the read-only attribute, so removal has to deal with
    // that first. On Unix the permissions of the folder decide.
    QVERIFY(QFile::setPermissions(m_base + "/readonly.txt", QFile::ReadOwner | QFile::ReadGroup));
    QVERIFY(writeFile(m_base + "/marked.txt", "x"));
    QVERIFY(setFileAttributes(m_base + "/marked.txt", FileAttribute::Hidden | FileAttribute::System));

    const QString target = m_base + QLatin1Char('/') + name;
    QString errorText;
    QCOMPARE(::removePlainFile(target, &errorText), removed);
    if (removed) {
        QCOMPARE(entryKind(target), EntryKind::Missing);
    } else {
        // Unlike in checkTargetKind(), the path appears here exactly as it was passed in.
        QCOMPARE(errorText, QStringLiteral("拒绝删除非普通文件：%1").arg(target));
        // Checked through entryKind() so that a dangling link that is still there counts as
        // present.
        QVERIFY(entryKind(target) != EntryKind::Missing);
    }
    // A link is removed neither itself nor through its target.
    QVERIFY(QFileInfo::exists(m_outside + "/existing.bin"));
    QVERIFY(QFileInfo::exists(m_outside + "/x"));
}

void PathSafetyTest::removeFailureNamesTheCause()
{
    const QString target = m_base + "/locked.txt";
    QVERIFY(writeFile(target, "x"));
    // The file is written before it is locked, since an immutable file could not be written
    // afterwards.
    ImmutableGuard guard;
    if (!guard.lock(target))
        QSKIP("chattr +i is not available on the temporary file system; no way to make a delete fail as root");
    QString errorText;
    QVERIFY(!::removePlainFile(target, &errorText));
    QVERIFY2(errorText.startsWith(QStringLiteral("删除旧文件失败：%1（").arg(target)), qPrintable(errorText));
    QVERIFY(errorText.endsWith(QStringLiteral("）")));
    // Comparing with the length of the message with empty brackets proves that a cause stands
    // between them.
    QVERIFY(errorText.size() > QStringLiteral("删除旧文件失败：%1（）").arg(target).size());
    QVERIFY(QFileInfo::exists(target));
}

void PathSafetyTest::removeFolderInside_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<bool>("removesFolderLink"); // the link itself goes

    // init() and the test body put links below "real", among them "real/sub/out" to a folder, so
    // deleting this tree includes removing a folder link.
    QTest::newRow("folder with content") << "real" << true << true;
    QTest::newRow("missing") << "absent/deeper" << true << false;
    QTest::newRow("link in its place") << "data" << true << true;
    // The target lies outside the installation although its text starts with the base, so it must
    // be refused and stay in place.
    QTest::newRow("reached through a link") << "data/sub" << false << false;
    // "." cleans to the base, which must never be deleted as if it were one of its own folders.
    QTest::newRow("the base itself") << "." << false << false;
}

void PathSafetyTest::removeFolderInside()
{
    QFETCH(QString, folder);
    QFETCH(bool, removed);
    QFETCH(bool, removesFolderLink);
    // This makes "data/sub" a real folder behind the link. Without it, the refused row could not
    // tell a folder left alone from one that never existed.
    QVERIFY(QDir().mkpath(m_outside + "/sub"));
    QVERIFY(writeFile(m_outside + "/sub/kept.bin", "x"));
    // Removing the tree around a link removes the link alone.
    QString why;
    QVERIFY2(makeLink(m_outside, m_base + "/real/sub/out", &why), qPrintable(why));

    const QString target = QDir::cleanPath(m_base + QLatin1Char('/') + folder);
    // An expected failure applies to the next check alone, so it is announced again before the
    // second one. Continue lets the test go on to verify that the link targets survived.
    if (removesFolderLink && runningUnderWine())
        QEXPECT_FAIL("", "Wine cannot remove a link to a folder (RemoveDirectoryW: access denied)", Continue);
    QCOMPARE(::removeFolderInside(m_base, target), removed);
    if (removesFolderLink && runningUnderWine())
        QEXPECT_FAIL("", "Wine cannot remove a link to a folder (RemoveDirectoryW: access denied)", Continue);
    // The target must be present exactly when removal was refused; for "absent/deeper" success
    // means it is still missing.
    QCOMPARE(entryKind(target) != EntryKind::Missing, !removed);
    // Nothing the links point at is ever touched.
    QVERIFY(QFileInfo::exists(m_outside + "/sub/kept.bin"));
    QVERIFY(QFileInfo::exists(m_outside + "/existing.bin"));
    QVERIFY(QFileInfo::exists(m_base));
}

void PathSafetyTest::walkListsFilesOnly()
{
    QVERIFY(writeFile(m_base + "/.hidden", "x"));
    QVERIFY(writeFile(m_base + "/real/sub/deep/f.bin", "x"));
    QVERIFY(writeFile(m_base + "/system.dat", "x"));
    QVERIFY(setFileAttributes(m_base + "/system.dat", FileAttribute::Hidden | FileAttribute::System));
    QVERIFY(writeFile(m_base + "/.cache/c.tmp", "x"));
    // Folders without files must leave no trace in the list.
    QVERIFY(QDir().mkpath(m_base + "/empty/inner"));
    QString why;
    QVERIFY2(makeLink(m_base + "/real", m_base + "/real-link", &why), qPrintable(why)); // a loop, if it were followed

    QStringList files = listInstalledFiles(m_base, m_base);
    // The order in which the walk finds files is not part of the contract tested here. The
    // expected list is written in the order that sort() produces.
    files.sort();
    // Not listed: the links "data", "dangling", "real/file-link", "real-link",
    // what lies behind them, and folders. Shell links are files.
    const QStringList expected{".cache/c.tmp", ".hidden", "real/a.txt", "real/folder.lnk", "real/gone.lnk",
                               "real/sub/deep/f.bin", "system.dat"};
    QCOMPARE(files, expected);
}

void PathSafetyTest::walkOfSubFolderIsRelativeToInstallation()
{
    QVERIFY(writeFile(m_base + "/real/sub/f.bin", "x"));
    QStringList relative;
    QStringList absolute;
    // The second argument decides what the relative paths start from: walking "real/sub" still
    // reports "real/sub/f.bin", not "f.bin". Returning true from the visitor keeps the walk going.
    QVERIFY(walkInstalledFiles(m_base + "/real/sub", m_base, [&](const QString &r, const QString &a) {
        relative << r;
        absolute << a;
        return true;
    }));
    QCOMPARE(relative, QStringList{"real/sub/f.bin"});
    QCOMPARE(absolute, QStringList{m_base + "/real/sub/f.bin"});

    // A folder that is a link is not walked at all.
    QCOMPARE(listInstalledFiles(m_base + "/data", m_base), QStringList());
    // A missing start folder gives an empty list, the same answer as for a link.
    QCOMPARE(listInstalledFiles(m_base + "/missing", m_base), QStringList());
}

void PathSafetyTest::walkStopsWhenVisitorSaysSo()
{
    for (int i = 0; i < 5; ++i)
        QVERIFY(writeFile(m_base + QStringLiteral("/many/f%1").arg(i), "x"));
    int visits = 0;
    QVERIFY(!walkInstalledFiles(m_base + "/many", m_base, [&](const QString &, const QString &) {
        // The first visit gives 1 < 2 and goes on; the second gives 2 < 2, which is false and ends
        // the walk. Three files are still unvisited then, so a visitor that was ignored would
        // raise the count to 5.
        return ++visits < 2;
    }));
    QCOMPARE(visits, 2);
}

void PathSafetyTest::representableNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("representable");

    QTest::newRow("plain") << QStringLiteral("Loom.exe") << true;
    QTest::newRow("hidden") << QStringLiteral(".profile") << true;
    QTest::newRow("inner blank and dots") << QStringLiteral("my file.v1.2.txt") << true;
    QTest::newRow("not ASCII") << QStringLiteral("配置 文件.json") << true;
    // The device check compares the whole part before the dot: "CONSOLE" merely begins with CON.
    QTest::newRow("device name as part") << QStringLiteral("CONSOLE.txt") << true;
    QTest::newRow("COM10 is no device") << QStringLiteral("COM10") << true;
    QTest::newRow("colon") << QStringLiteral("a:b") << false;
    QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
    QTest::newRow("trailing blank") << QStringLiteral("a ") << false;
    QTest::newRow("trailing dot") << QStringLiteral("a.") << false;
    QTest::newRow("dot") << QStringLiteral(".") << false;
    QTest::newRow("dot dot") << QStringLiteral("..") << false;
    QTest::newRow("device") << QStringLiteral("con") << false;
    // The part before the first dot counts, not the part before the last one: "Nul.tar.gz" is
    // judged as "Nul".
    QTest::newRow("device with extension") << QStringLiteral("Nul.tar.gz") << false;
    QTest::newRow("device before blanks") << QStringLiteral("aux  .txt") << false;
    QTest::newRow("console input") << QStringLiteral("conin$") << false;
    QTest::newRow("port with a superscript") << QStringLiteral("COM\u00b2.log") << false;
    // Port numbers count as devices from 1 to 9, so neither COM0 nor COM10 is reserved.
    QTest::newRow("port zero is no device") << QStringLiteral("COM0") << true;
    QTest::newRow("numbered device") << QStringLiteral("lpt9.log") << false;
    QTest::newRow("angle bracket") << QStringLiteral("<a>") << false;
    QTest::newRow("star") << QStringLiteral("a*") << false;
    QTest::newRow("pipe") << QStringLiteral("a|b") << false;
    QTest::newRow("quote") << QStringLiteral("say \"hi\"") << false;
    QTest::newRow("control character") << QStringLiteral("line\nbreak") << false;
}

void PathSafetyTest::representableNames()
{
    QFETCH(QString, name);
    QFETCH(bool, representable);
    QCOMPARE(isRepresentableName(name), representable);
}

// The class uses Q_OBJECT inside a source file, so the moc output has to be included after it;
// without that include its meta-object code would be missing when linking.
LOOM_TEST_MAIN(PathSafetyTest)
#include "tst_pathsafety.moc"
