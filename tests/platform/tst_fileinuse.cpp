/*
 * Checks what exclusiveOpenResult() and exclusiveOpenResults() report for files held by another
 * process, held by the test itself, or not openable at all. Holder runs a child that keeps files
 * open or mapped, and its start functions return true only after the child has printed "ready", so
 * a query made afterwards meets a file that is really held. The tests with a child ask while it
 * runs, stop it, and ask again to see the file free. Each test function works in a temporary
 * folder of its own, made by init().
 */
#include "platform/fileinuse.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"
#include "tests/support/testtools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A child that opens the given files for reading (and maps the images after
// "--map" on Windows), says "ready" and waits for a line on its standard input.
class Holder
{
public:
    bool start(const QStringList &arguments) { return run(toolPath(QStringLiteral("fileholder")), arguments); }

#ifndef Q_OS_WIN
    // A shell that holds nothing itself, for a library preloaded into it (a
    // sanitizer build of our own holder refuses a preload ahead of its runtime).
    bool startShell(const QProcessEnvironment &environment)
    {
        return run(QStandardPaths::findExecutable(QStringLiteral("sh")),
                   {QStringLiteral("-c"), QStringLiteral("echo ready; read line")}, environment);
    }
#endif

    // Returns true if the child ended within five seconds. Callers check this before they expect
    // the files to be free, since the child's handles and mappings can last until it exits.
    bool stop()
    {
        m_process.write("\n");
        m_process.closeWriteChannel();
        return m_process.waitForFinished(5000);
    }

    qint64 pid() const { return m_process.processId(); }

    // A failed QVERIFY returns from the test function at once and skips stop(), so the child is
    // killed here; otherwise it would go on holding files in the folder that is to be removed.
    ~Holder()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    // No program, no start and no "ready" all give false. A child that did start is then left
    // running for the destructor to end.
    bool run(const QString &program, const QStringList &arguments,
             const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        if (program.isEmpty())
            return false;
        m_process.setProcessEnvironment(environment);
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        QByteArray output;
        // The word may arrive in pieces, such as "rea" and "dy", so the output is collected and
        // searched as a whole. The loop also ends when the child exits or stays silent for five
        // seconds.
        while (!output.contains("ready") && m_process.waitForReadyRead(5000))
            output += m_process.readAllStandardOutput();
        return output.contains("ready");
    }

    QProcess m_process;
};

#ifndef Q_OS_WIN
// A shared library this test process has loaded (the loader maps it and closes
// its descriptor, which is what a child preloading a copy of it shows).
QString loadedLibrary()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return QString();
    const QString text = QString::fromLocal8Bit(maps.readAll());
    // Takes the first mapped path whose file name starts with libm.so, such as /usr/lib/libm.so.6.
    // Without a match the caller skips its test.
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("(/\\S*/libm\\.so[^\\s]*)")).match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

bool childHasDescriptorFor(qint64 pid, const QString &path)
{
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    // The entries under fd are symbolic links, and those for pipes and sockets lead to no real
    // path; QDir::System lists such links too.
    const QStringList entries = QDir(fdDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (QFileInfo(fdDir + QLatin1Char('/') + entry).symLinkTarget() == path)
            return true;
    }
    return false;
}

bool childMaps(qint64 pid, const QString &path)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    // A plain text search, so path must be absolute, as the kernel prints it. A maps file that
    // cannot be opened counts as not mapping.
    return maps.open(QIODevice::ReadOnly) && QString::fromLocal8Bit(maps.readAll()).contains(path);
}
#endif

// What an open handle of this process means: on Windows the exclusive open
// itself fails, as the move that follows it would; the Linux stand-in passes
// over its own process.
#ifdef Q_OS_WIN
constexpr int kOwnHandleResult = FileInUseError::SharingViolation;
#else
constexpr int kOwnHandleResult = FileInUseError::Success;
#endif

} // namespace

class FileInUseTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void childHoldingFileOpenMakesItInUse();
    void otherNameOfAHeldFileIsInUse();
    void childMappingFileMakesItInUse();
    void ownHandle();
    void manyTargetsInOneCheck();
    void otherFailures_data();
    void otherFailures();

private:
    TestFunctionHome m_home;
    QScopedPointer<QTemporaryDir> m_dir;
    QString path(const QString &name) const { return m_dir->filePath(name); }
};

void FileInUseTest::init()
{
    QVERIFY(m_home.start());
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void FileInUseTest::cleanup()
{
    m_home.stop();
}

void FileInUseTest::childHoldingFileOpenMakesItInUse()
{
    const QString target = path("held.bin");
    const QString other = path("free.bin");
    QVERIFY(writeFile(target, "content"));
    QVERIFY(writeFile(other, "content"));
    // Asked before the child starts, so that the later SharingViolation can be put down to the
    // child.
    QCOMPARE(exclusiveOpenResult(target), int(FileInUseError::Success));

    Holder holder;
    QVERIFY(holder.start({target}));
    QCOMPARE(exclusiveOpenResult(target), int(FileInUseError::SharingViolation));
    QCOMPARE(exclusiveOpenResult(other), int(FileInUseError::Success));

    QVERIFY(holder.stop());
    QCOMPARE(exclusiveOpenResult(target), int(FileInUseError::Success));
}

// The child opens the file by its real name and the question is asked by the link's name, so
// comparing path texts would miss it: "held.bin" against "alias".
void FileInUseTest::otherNameOfAHeldFileIsInUse()
{
    const QString target = path("held.bin");
    QVERIFY(writeFile(target, "content"));
    LOOM_MAKE_SYMBOLIC_LINK(target, path("alias"));
    Holder holder;
    QVERIFY(holder.start({target}));
    QCOMPARE(exclusiveOpenResult(path("alias")), int(FileInUseError::SharingViolation));
    QVERIFY(holder.stop());
    QCOMPARE(exclusiveOpenResult(path("alias")), int(FileInUseError::Success));
}

void FileInUseTest::childMappingFileMakesItInUse()
{
#ifdef Q_OS_WIN
    // A program image the child maps as its loader does a DLL's; the loader
    // keeps no handle, only the section holds the file.
    const QString target = path("mapped.dll");
    QVERIFY(QFile::copy(toolPath(QStringLiteral("fileholder")), target));
    Holder holder;
    QVERIFY(holder.start({QStringLiteral("--map"), target}));
#else
    const QString library = loadedLibrary();
    if (library.isEmpty())
        QSKIP("no loaded libm found to copy as a mapped file");
    const QString target = path("mapped.so");
    // A private copy, because the library itself is already mapped by this process and may be by
    // others that never let go of it.
    QVERIFY(QFile::copy(library, target));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), target);
    Holder holder;
    QVERIFY(holder.startShell(environment));
    if (!childMaps(holder.pid(), target))
        QSKIP("the loader did not map the preloaded copy");
    // Only the mapping holds it: the loader closed its descriptor.
    QVERIFY(!childHasDescriptorFor(holder.pid(), target));
#endif

    QCOMPARE(exclusiveOpenResult(target), int(FileInUseError::SharingViolation));
    QVERIFY(holder.stop());
    QCOMPARE(exclusiveOpenResult(target), int(FileInUseError::Success));
}

// Holds the file in two ways at once, by an open handle and by a mapping, in the same process that
// asks.
void FileInUseTest::ownHandle()
{
    const QString target = path("mine.bin");
    QVERIFY(writeFile(target, QByteArray(4096, 'm')));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadWrite));
    uchar *mapped = file.map(0, 4096);
    QVERIFY(mapped);
    QCOMPARE(exclusiveOpenResult(target), kOwnHandleResult);
    QVERIFY(file.unmap(mapped));
    file.close();
    QCOMPARE(exclusiveOpenResult(target), int(FileInUseError::Success));
}

void FileInUseTest::manyTargetsInOneCheck()
{
    const int count = 3000;
    QStringList targets;
    for (int i = 0; i < count; ++i) {
        targets.append(path(QStringLiteral("f%1.dat").arg(i)));
        QVERIFY(writeFile(targets.last(), "content"));
    }
    // First, middle and last, so that results which are shifted by one or cut short show up.
    const QList<int> held{0, 1234, count - 1};
    Holder holder;
    QVERIFY(holder.start({targets.at(held.at(0)), targets.at(held.at(1)), targets.at(held.at(2))}));
    QFile own(targets.at(7));
    QVERIFY(own.open(QIODevice::ReadOnly));

    QStringList query = targets;
    // A repeated target, a missing file and a folder: each must get a result in its own place, so
    // 3003 paths give 3003 results and the second 1234 is answered like the first.
    query << targets.at(1234) << path("missing.dat") << m_dir->path();
    QVector<int> expected(count, FileInUseError::Success);
    for (int index : held)
        expected[index] = FileInUseError::SharingViolation;
    expected[7] = kOwnHandleResult;
    expected << FileInUseError::SharingViolation << FileInUseError::FileNotFound << FileInUseError::AccessDenied;

    QCOMPARE(exclusiveOpenResults(query), expected);
    QVERIFY(holder.stop());
    own.close();
    QVERIFY(!exclusiveOpenResults(targets).contains(FileInUseError::SharingViolation));
}

void FileInUseTest::otherFailures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("expected");

    QTest::newRow("missing file") << "nothing.bin" << int(FileInUseError::FileNotFound);
    // otherFailures() writes plain.bin as a file, so nothing can lie below it. This is told apart
    // from a missing last part, which gives FileNotFound.
    QTest::newRow("folder on the way is a file") << "plain.bin/x" << int(FileInUseError::PathNotFound);
    QTest::newRow("folder") << "sub" << int(FileInUseError::AccessDenied);
    QTest::newRow("empty path") << "" << int(FileInUseError::FileNotFound);
}

void FileInUseTest::otherFailures()
{
    QFETCH(QString, name);
    QFETCH(int, expected);
    QVERIFY(writeFile(path("plain.bin"), "content"));
    QVERIFY(QDir(m_dir->path()).mkdir("sub"));
    // An empty name must reach the function as an empty path; path() would give the test folder
    // instead.
    QCOMPARE(exclusiveOpenResult(name.isEmpty() ? QString() : path(name)), expected);
}

LOOM_TEST_MAIN(FileInUseTest)
#include "tst_fileinuse.moc"
