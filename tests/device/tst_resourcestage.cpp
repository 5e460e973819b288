/*
 * Runs the loom-resource-stage program as a child process on generated archives and checks its
 * exit code, its error text and what it leaves on disk. The archives are made once for the whole
 * run, while init() gives each test function and data row a new work folder, so no row sees files
 * staged by another. Tests that use stage() hand over the archive and the stage folder through the
 * environment. expandedSizeRule() starts no process: it calls checkExpandedSize() directly, so a
 * row can choose the free space.
 */
#include "tests/device/archivefixtures.h"
#include "tools/loom-resource-stage/archivestage.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The expansion child on its own: the environment contract, the validation
// messages in order, and writes that never leave the stage.
class ResourceStageTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void refusedArchive_data();
    void refusedArchive();
    void goodArchive_data();
    void goodArchive();
    void declaredSizeMismatch_data();
    void declaredSizeMismatch();
    void neverOverwritesAStagedFile();
    void neverWritesThroughALinkInTheStage();
    void missingEnvironmentAndArchive_data();
    void missingEnvironmentAndArchive();
    void keptFuzzInputsEndCleanly();
    void expandedSizeRule_data();
    void expandedSizeRule();

private:
    ToolRun stage(const QString &archive, const QString &stageDir);
    QStringList stagedEntries() const;
    QString archive(const QString &name) const { return m_archives.filePath(name); }

    QTemporaryDir m_archives;
    // Replacing the object in init() deletes the previous work folder with everything staged in
    // it.
    QScopedPointer<QTemporaryDir> m_work;
    // Only a path after init(): neither stage nor files exists until the child or the test itself
    // creates them.
    QString m_stage;
};

void ResourceStageTest::initTestCase()
{
    QVERIFY(m_archives.isValid());
    QString error;
    // QtTest runs no test function when initTestCase() fails, so missing archives are reported
    // here once and not as a string of odd refusals.
    QVERIFY2(makeTestArchives(m_archives.path(), &error), qPrintable(error));
}

void ResourceStageTest::init()
{
    m_work.reset(new QTemporaryDir);
    QVERIFY(m_work->isValid());
    m_stage = m_work->filePath(QStringLiteral("stage/files"));
}

// Starts from the system environment, so the child keeps its usual settings, and insert() replaces
// a value of either variable that was already set. Both are always set here, which is why the test
// for missing variables cannot use this helper.
ToolRun ResourceStageTest::stage(const QString &archivePath, const QString &stageDir)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CV_RESOURCE_ZIP"), archivePath);
    environment.insert(QStringLiteral("CV_RESOURCE_STAGE"), stageDir);
    ToolRun run = runTool(QStringLiteral("loom-resource-stage"), {}, 30000, environment);
    run.err.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); // a Windows program's line ends
    return run;
}

QStringList ResourceStageTest::stagedEntries() const
{
    QStringList entries;
    // Hidden and System also bring up dot files and dangling links; without them a stray entry
    // could be left in the stage and the list would still look empty. Links to folders are listed
    // but not entered, as FollowSymlinks is not given.
    QDirIterator it(m_stage, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(m_stage).relativeFilePath(it.next());
    // A folder is read in no fixed order, so the list is sorted before it is compared.
    entries.sort();
    return entries;
}

void ResourceStageTest::refusedArchive_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("message");

    QTest::newRow("climbs out") << "dotdot.zip" << "Unsafe ZIP path: ../evil.txt";
    // The message shows the path with forward slashes, so the child converts the separators before
    // it looks at the segments.
    QTest::newRow("backslashes read as separators") << "backslash-dotdot.zip" << "Unsafe ZIP path: a/../../evil.txt";
    QTest::newRow("rooted at a drive") << "drive.zip" << "Invalid ZIP path.";
    QTest::newRow("rooted at slash") << "rooted.zip" << "Invalid ZIP path.";
    QTest::newRow("white space only") << "blank.zip" << "Invalid ZIP path.";
    QTest::newRow("dot segment") << "dot-segment.zip" << "Unsafe ZIP path: a/./b.txt";
    QTest::newRow("empty segment") << "empty-segment.zip" << "Unsafe ZIP path: a//b.txt";
    QTest::newRow("segment ends in a dot") << "trailing-dot.zip" << "Unsafe ZIP path: folder./b.txt";
    QTest::newRow("segment ends in a space") << "trailing-space.zip" << "Unsafe ZIP path: b.txt ";
    QTest::newRow("device name with extension") << "device-con.zip" << "Unsafe ZIP path: docs/con.txt";
    QTest::newRow("device name alone") << "device-lpt1.zip" << "Unsafe ZIP path: LPT1";
    QTest::newRow("device name, two extensions") << "device-nul.zip" << "Unsafe ZIP path: nul.tar.gz";
    QTest::newRow("invalid character") << "invalid-char.zip" << "Unsafe ZIP path: what?.txt";
    QTest::newRow("duplicate ignoring case") << "duplicate.zip" << "Duplicate ZIP path: a/X.TXT";
    QTest::newRow("duplicate, non-ASCII case") << "duplicate-utf8.zip" << QString::fromUtf8("Duplicate ZIP path: ärger/x.txt");
    QTest::newRow("unix symbolic link") << "symlink.zip" << "ZIP links are not supported: link";
    QTest::newRow("link stored by zip -y") << "zip-tool-symlink.zip" << "ZIP links are not supported: passwd-link";
    QTest::newRow("reparse-point attribute") << "reparse.zip" << "ZIP links are not supported: point";
    QTest::newRow("zip64 archive climbing out") << "zip64-dotdot.zip" << "Unsafe ZIP path: ../evil.txt";
    // Together with the empty-stage check in refusedArchive(), this row shows that the good
    // entries are not written before the bad one is found.
    QTest::newRow("bad entry after good ones") << "late-bad.zip" << "Unsafe ZIP path: ../evil.txt";
    QTest::newRow("file, then a folder of its name") << "file-then-folder.zip" << "Duplicate ZIP path: a/b.txt";
    QTest::newRow("folder, then a file of its name") << "folder-then-file.zip" << "Duplicate ZIP path: a";
    // The declared sizes are added up: 0xF0000000 is 4026531840, the text has 18 characters, and
    // the message must name 4026531858 bytes. The limit comes from the constant, so the row
    // follows a changed limit as long as that stays below this sum.
    QTest::newRow("declares more than allowed")
        << "declared-huge.zip"
        << QStringLiteral("ZIP expands beyond the allowed size: %1 bytes declared, at most %2.")
               .arg(0xF0000000ULL + qstrlen("content of big.bin"))
               .arg(kMaxExpandedArchiveBytes);
}

void ResourceStageTest::refusedArchive()
{
    QFETCH(QString, archive);
    QFETCH(QString, message);
    // The fetched variable hides the method of the same name, hence this->.
    const ToolRun run = stage(this->archive(archive), m_stage);
    QCOMPARE(run.exitCode, 1);
    // The whole error output is compared, so a second message or a warning would fail the row too.
    QCOMPARE(run.err, message + QLatin1Char('\n'));
    // Validation comes before any write: the stage exists and stays empty.
    QVERIFY(QFileInfo(m_stage).isDir());
    QCOMPARE(stagedEntries(), QStringList());
}

void ResourceStageTest::goodArchive_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("folders");

    // Parent folders are listed one by one because stagedEntries() returns folders as well as
    // files; a missing "nested" beside "nested/deep" would fail the comparison.
    QTest::newRow("files and folders") << "good.zip"
                                       << QStringList{"nested/deep/file.txt", "readme.txt", "sub/data.bin"}
                                       << QStringList{"nested", "nested/deep", "sub"};
    QTest::newRow("utf-8 names") << "utf8.zip"
                                 << QStringList{QString::fromUtf8("Größe.txt"), QString::fromUtf8("中文/资源.txt")}
                                 << QStringList{QString::fromUtf8("中文")};
    QTest::newRow("zip64 records") << "zip64.zip" << QStringList{"big/part.bin", "readme.txt"}
                                   << QStringList{"big"};
}

void ResourceStageTest::goodArchive()
{
    QFETCH(QString, archive);
    QFETCH(QStringList, files);
    QFETCH(QStringList, folders);
    // A relative stage path is taken from the working folder, and created.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CV_RESOURCE_ZIP"), this->archive(archive));
    environment.insert(QStringLiteral("CV_RESOURCE_STAGE"), QStringLiteral("stage/files"));
    QProcess process;
    process.setProcessEnvironment(environment);
    // With the work folder as working folder, the relative stage/files is the same place as
    // m_stage, which the checks below read. stage() sets no working folder, so the process is
    // started by hand.
    process.setWorkingDirectory(m_work->path());
    process.start(toolPath(QStringLiteral("loom-resource-stage")), QStringList());
    QVERIFY(process.waitForFinished(30000));
    // Compared before the exit code, so that a failed run shows the child's own message in the
    // test log.
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), QString());
    QCOMPARE(process.exitCode(), 0);

    QStringList expected = files + folders;
    expected.sort();
    QCOMPARE(stagedEntries(), expected);
    for (const QString &file : qAsConst(files))
        QCOMPARE(readFile(m_stage + QLatin1Char('/') + file), archivedContent(file));
}

void ResourceStageTest::declaredSizeMismatch_data()
{
    QTest::addColumn<QString>("archive");
    QTest::newRow("declared larger than the data") << "size-larger.zip";
    QTest::newRow("declared smaller than the data") << "size-smaller.zip";
}

// Both rows expect the same message, whichever way the size is wrong. What remains in the stage
// afterwards is not checked here, unlike in refusedArchive().
void ResourceStageTest::declaredSizeMismatch()
{
    QFETCH(QString, archive);
    const ToolRun run = stage(this->archive(archive), m_stage);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QStringLiteral("Incomplete ZIP entry: big.bin\n"));
}

void ResourceStageTest::neverOverwritesAStagedFile()
{
    // The stage does not exist yet, so this relies on writeFile() making the parent folders. The
    // path is one that good.zip also holds.
    QVERIFY(writeFile(m_stage + QStringLiteral("/sub/data.bin"), "already here"));
    const ToolRun run = stage(archive(QStringLiteral("good.zip")), m_stage);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.startsWith(QStringLiteral("Cannot create ZIP file: sub/data.bin: ")), qPrintable(run.err));
    // The exit code alone would not show that the old content survived a failed attempt.
    QCOMPARE(readFile(m_stage + QStringLiteral("/sub/data.bin")), QByteArray("already here"));
}

void ResourceStageTest::neverWritesThroughALinkInTheStage()
{
    // A link standing where the archive needs a folder must not lead the
    // writes out of the stage.
    const QString outside = m_work->filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(QDir().mkpath(m_stage));
    QVERIFY(QFile::link(outside, m_stage + QStringLiteral("/sub")));
    const ToolRun run = stage(archive(QStringLiteral("good.zip")), m_stage);
    QCOMPARE(run.exitCode, 1);
    // The failure has to come at the folder, before sub/data.bin is opened; only the fixed start
    // of the message is compared.
    QVERIFY2(run.err.startsWith(QStringLiteral("Cannot create ZIP folder: sub/")), qPrintable(run.err));
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void ResourceStageTest::missingEnvironmentAndArchive_data()
{
    QTest::addColumn<bool>("setArchive");
    QTest::addColumn<bool>("setStage");
    QTest::addColumn<QString>("messageStart");
    QTest::newRow("no archive variable") << false << true << "CV_RESOURCE_ZIP is not set.";
    QTest::newRow("no stage variable") << true << false << "CV_RESOURCE_STAGE is not set.";
    // Both variables are set here, but missing.zip is never created in the work folder, so the
    // child gets as far as opening it.
    QTest::newRow("archive missing") << true << true << "Cannot open ZIP: ";
}

void ResourceStageTest::missingEnvironmentAndArchive()
{
    QFETCH(bool, setArchive);
    QFETCH(bool, setStage);
    QFETCH(QString, messageStart);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The variables are removed first because the environment of the test run may already hold
    // them, which would hide the missing-variable cases.
    environment.remove(QStringLiteral("CV_RESOURCE_ZIP"));
    environment.remove(QStringLiteral("CV_RESOURCE_STAGE"));
    if (setArchive)
        environment.insert(QStringLiteral("CV_RESOURCE_ZIP"), m_work->filePath(QStringLiteral("missing.zip")));
    if (setStage)
        environment.insert(QStringLiteral("CV_RESOURCE_STAGE"), m_stage);
    // Calls runTool() directly, as stage() would set both variables. Line ends need no conversion
    // because only the start of the text is compared.
    const ToolRun run = runTool(QStringLiteral("loom-resource-stage"), {}, 30000, environment);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.startsWith(messageStart), qPrintable(run.err));
}

void ResourceStageTest::keptFuzzInputsEndCleanly()
{
    // The fuzzer's seeds and the inputs that once broke the validation pass;
    // each must end with 0 or 1.
    const QDir kept(QStringLiteral(LOOM_SOURCE_DIR "/tests/data/resource-archive-fuzz"));
    const QStringList inputs = kept.entryList(QDir::Files | QDir::NoDotAndDotDot);
    // With an empty folder the loop below would run zero times and the test would pass without
    // having tried anything.
    QVERIFY2(!inputs.isEmpty(), qPrintable(kept.path() + QStringLiteral(" holds nothing to replay")));
    for (const QString &input : inputs) {
        // init() runs once for this function, not once per input, so files left by one input would
        // otherwise make the next one fail on a name that already exists.
        QDir(m_stage).removeRecursively();
        const ToolRun run = stage(kept.filePath(input), m_stage);
        QVERIFY2(run.exitCode == 0 || run.exitCode == 1, qPrintable(input + QLatin1String(": ") + run.err));
    }
}

void ResourceStageTest::expandedSizeRule_data()
{
    QTest::addColumn<quint64>("declared");
    QTest::addColumn<qint64>("available"); // -1: unknown
    QTest::addColumn<QString>("message");  // empty: accepted
    // The casts are needed: QtTest insists that each value has exactly the type its column was
    // declared with.
    QTest::newRow("fits") << quint64(1000) << qint64(5000) << QString();
    QTest::newRow("exactly the free space") << quint64(5000) << qint64(5000) << QString();
    QTest::newRow("free space unknown") << quint64(1000) << qint64(-1) << QString();
    // 5001 is well under the limit of 10000 but one byte more than the free space, so only the
    // second rule can refuse it.
    QTest::newRow("more than free") << quint64(5001) << qint64(5000)
                                    << "Not enough free space to expand ZIP: 5001 bytes declared, 5000 available.";
    // One byte over the limit is refused although 1000000 bytes are free: ample space does not
    // lift the limit.
    QTest::newRow("beyond the limit with space to spare")
        << quint64(10001) << qint64(1000000)
        << "ZIP expands beyond the allowed size: 10001 bytes declared, at most 10000.";
}

void ResourceStageTest::expandedSizeRule()
{
    QFETCH(quint64, declared);
    QFETCH(qint64, available);
    QFETCH(QString, message);
    QString error;
    // A small limit of 10000 is passed in place of kMaxExpandedArchiveBytes, so the rows and their
    // messages do not depend on that constant.
    const bool ok = checkExpandedSize(declared, 10000, available, &error);
    QCOMPARE(ok, message.isEmpty());
    // Also checks that an accepted size leaves the error text empty.
    QCOMPARE(error, message);
}

LOOM_TEST_MAIN(ResourceStageTest)
#include "tst_resourcestage.moc"
