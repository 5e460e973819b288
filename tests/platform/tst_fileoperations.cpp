/*
 * Checks file operations that must leave a folder in a known state when they fail: atomic writing,
 * renaming, tree removal and folder creation. The fault injector counts operations from the moment
 * armFileFault() is called and makes the nth fail, either once or from there on, so a test can
 * pick the exact step that breaks. After a failure the tests look at the error text, at
 * injectedFileFaults() or at what is left on disk. cleanup() disarms the fault, so none carries
 * over to the next test.
 */
#include "platform/fileoperationfaults.h"
#include "platform/fileoperations.h"

#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

class FileOperationsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void atomicWriteReplacesWhole();
    void failedAtomicWriteKeepsTheOldFile_data();
    void failedAtomicWriteKeepsTheOldFile();
    void faultOnceAndFromNthOn();
    void renameNeverCopies();
    void folderTreeRemovalKeepsLinkTargets();
    void uniqueFolderIsNewEachTime();
    void folderPathsMadeByManyThreadsAtOnce();

private:
    QString path(const QString &relative) const { return m_dir->path() + QLatin1Char('/') + relative; }
    QStringList folderEntries() const
    {
        // Hidden entries are listed so that a temporary file with a leading dot cannot go
        // unnoticed.
        return QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void FileOperationsTest::init()
{
#ifndef LOOM_FILE_FAULT_INJECTION
    // A skip in init() keeps the test function from running, so without the injector none of these
    // tests runs, not even the parts that need no fault.
    QSKIP("built without the file fault injector");
#endif
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void FileOperationsTest::cleanup()
{
#ifdef LOOM_FILE_FAULT_INJECTION
    disarmFileFault();
#endif
}

void FileOperationsTest::atomicWriteReplacesWhole()
{
    QString error;
    QVERIFY2(writeFileAtomically(path(QStringLiteral("a.json")), "old", &error), qPrintable(error));
    QVERIFY2(writeFileAtomically(path(QStringLiteral("a.json")), "new content", &error), qPrintable(error));
    QCOMPARE(readFile(path(QStringLiteral("a.json"))), QByteArray("new content"));
    QCOMPARE(folderEntries(), QStringList{QStringLiteral("a.json")});
}

#ifdef LOOM_FILE_FAULT_INJECTION
Q_DECLARE_METATYPE(InjectedFileError)
#endif

void FileOperationsTest::failedAtomicWriteKeepsTheOldFile_data()
{
#ifdef LOOM_FILE_FAULT_INJECTION
    QTest::addColumn<int>("nth");
    QTest::addColumn<InjectedFileError>("fault");
    QTest::addColumn<int>("code");
    // open, write, flush, rename: one operation each.
    QTest::newRow("open, access denied") << 1 << InjectedFileError::AccessDenied << EACCES;
    QTest::newRow("write, no space") << 2 << InjectedFileError::NoSpace << ENOSPC;
    QTest::newRow("flush, no space") << 3 << InjectedFileError::NoSpace << ENOSPC;
    QTest::newRow("rename, in use") << 4 << InjectedFileError::InUse << EBUSY;
#endif
}

void FileOperationsTest::failedAtomicWriteKeepsTheOldFile()
{
#ifdef LOOM_FILE_FAULT_INJECTION
    QFETCH(int, nth);
    QFETCH(InjectedFileError, fault);
    QFETCH(int, code);
    const QString file = path(QStringLiteral("state.json"));
    QVERIFY(writeFileAtomically(file, "old"));
    armFileFault(nth, FileFaultMode::Once, fault);
    QString error;
    QVERIFY(!writeFileAtomically(file, "new", &error));
    QCOMPARE(error, QString::fromLocal8Bit(std::strerror(code)));
    QCOMPARE(injectedFileFaults().size(), 1);
    QCOMPARE(readFile(file), QByteArray("old"));
    QCOMPARE(folderEntries(), QStringList{QStringLiteral("state.json")});
    // The fault was for one operation only.
    QVERIFY2(writeFileAtomically(file, "new", &error), qPrintable(error));
    QCOMPARE(readFile(file), QByteArray("new"));
    // With nth 2 the failed attempt counts open and write, and the full one after it four more,
    // which makes 6. The first write came before arming and does not count.
    QCOMPARE(fileOperationCount(), qint64(nth + 4)); // the failed attempt stopped at its fault
#endif
}

void FileOperationsTest::faultOnceAndFromNthOn()
{
#ifdef LOOM_FILE_FAULT_INJECTION
    // Each call makes one missing folder and so counts as one operation: a is the first and
    // passes, b is the second and fails, and c fails as the third because the mode is FromNthOn.
    armFileFault(2, FileFaultMode::FromNthOn, InjectedFileError::NoSpace);
    QVERIFY(createFolderPath(path(QStringLiteral("a"))));
    QVERIFY(!createFolderPath(path(QStringLiteral("b"))));
    QVERIFY(!createFolderPath(path(QStringLiteral("c"))));
    QCOMPARE(injectedFileFaults(),
             (QStringList{QStringLiteral("create-folder ") + path(QStringLiteral("b")),
                          QStringLiteral("create-folder ") + path(QStringLiteral("c"))}));
    disarmFileFault();
    QVERIFY(createFolderPath(path(QStringLiteral("c"))));
    QCOMPARE(folderEntries(), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
#endif
}

void FileOperationsTest::renameNeverCopies()
{
    QVERIFY(writeFile(path(QStringLiteral("from")), "x"));
    QString error;
    // The folder "missing" does not exist, so the rename has to fail, leave the source in place
    // and not create the folder.
    QVERIFY(!renameFileEntry(path(QStringLiteral("from")), path(QStringLiteral("missing/to")), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(QFileInfo::exists(path(QStringLiteral("from"))));
    QVERIFY2(renameFileEntry(path(QStringLiteral("from")), path(QStringLiteral("to")), &error), qPrintable(error));
    QCOMPARE(folderEntries(), QStringList{QStringLiteral("to")});
}

void FileOperationsTest::folderTreeRemovalKeepsLinkTargets()
{
    QVERIFY(writeFile(path(QStringLiteral("outside/keep.txt")), "keep"));
    QVERIFY(writeFile(path(QStringLiteral("tree/a/b/file.txt")), "x"));
    // The link lies inside the tree and leads to a folder outside it. Removal must delete the link
    // itself; following it would delete keep.txt.
    QVERIFY(QFile::link(path(QStringLiteral("outside")), path(QStringLiteral("tree/a/link"))));
    QString error;
    QVERIFY2(removeFolderTree(path(QStringLiteral("tree")), &error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("tree"))));
    QCOMPARE(readFile(path(QStringLiteral("outside/keep.txt"))), QByteArray("keep"));
    QVERIFY(removeFolderTree(path(QStringLiteral("tree")))); // already gone
#ifdef LOOM_FILE_FAULT_INJECTION
    // A failed entry is reported, and the rest is still removed.
    QVERIFY(writeFile(path(QStringLiteral("tree2/one")), "1"));
    QVERIFY(writeFile(path(QStringLiteral("tree2/two")), "2"));
    // The fault hits the removal of the first entry, whichever of the two files that is, so the
    // check below counts files and names none.
    armFileFault(1, FileFaultMode::Once, InjectedFileError::InUse);
    QVERIFY(!removeFolderTree(path(QStringLiteral("tree2")), &error));
    QCOMPARE(QDir(path(QStringLiteral("tree2"))).entryList(QDir::Files).size(), 1);
    // The same with enough files to be removed by several threads at once.
    for (int i = 0; i < 300; ++i)
        QVERIFY(writeFile(path(QStringLiteral("tree3/d%1/f%2").arg(i % 7).arg(i)), "x"));
    // The 300 files lie in seven folders of 42 or 43 files. No folder can be empty before 42 files
    // are gone, so the 40th removal is that of a file and exactly one file must remain.
    armFileFault(40, FileFaultMode::Once, InjectedFileError::InUse);
    // Emptied so that the text left by the tree2 failure cannot pass for a new one.
    error.clear();
    QVERIFY(!removeFolderTree(path(QStringLiteral("tree3")), &error));
    QVERIFY(!error.isEmpty());
    QStringList left;
    QDirIterator rest(path(QStringLiteral("tree3")), QDir::Files, QDirIterator::Subdirectories);
    while (rest.hasNext())
        left << rest.next();
    QCOMPARE(left.size(), 1);
    disarmFileFault();
    QVERIFY2(removeFolderTree(path(QStringLiteral("tree3")), &error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("tree3"))));
#endif
}

void FileOperationsTest::uniqueFolderIsNewEachTime()
{
    const QString pattern = path(QStringLiteral(".stage-XXXXXX"));
    QString first;
    QString second;
    QString error;
    QVERIFY2(createUniqueFolder(pattern, &first, &error), qPrintable(error));
    QVERIFY2(createUniqueFolder(pattern, &second, &error), qPrintable(error));
    QVERIFY(first != second);
    for (const QString &folder : {first, second}) {
        // The pattern itself would match the expression, as X is not a slash, hence the second
        // condition that the six letters were replaced.
        QVERIFY2(QRegularExpression(QStringLiteral("/\\.stage-[^/]{6}$")).match(folder).hasMatch()
                     && !folder.endsWith(QStringLiteral("XXXXXX")),
                 qPrintable(folder));
        QVERIFY(QFileInfo(folder).isDir());
    }
    // No parents are made.
    QString none;
    QVERIFY(!createUniqueFolder(path(QStringLiteral("missing/.stage-XXXXXX")), &none, &error));
    QVERIFY(!error.isEmpty() && none.isEmpty());
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("missing"))));
#ifdef LOOM_FILE_FAULT_INJECTION
    armFileFault(1, FileFaultMode::Once, InjectedFileError::NoSpace);
    QVERIFY(!createUniqueFolder(pattern, &none, &error));
    QCOMPARE(error, QString::fromLocal8Bit(std::strerror(ENOSPC)));
    QCOMPARE(injectedFileFaults(), QStringList{QStringLiteral("create-folder ") + pattern});
    // These are the two folders made above; the failed call added none.
    QCOMPARE(folderEntries().size(), 2);
#endif
}

// The download workers stage files of one folder at the same moment, each making the folders above
// its file: one that appears meanwhile must not count as a failure.
void FileOperationsTest::folderPathsMadeByManyThreadsAtOnce()
{
    for (int round = 0; round < 40; ++round) {
        // A new base in each round, so that all its levels are missing when the threads start.
        const QString base = path(QStringLiteral("race%1/a/b/c").arg(round));
        // Holds the threads back until all eight exist, so that their calls overlap as much as
        // possible.
        std::atomic<bool> go{false};
        // A QVERIFY inside a thread would only leave the lambda, so failures are counted here and
        // checked after the joins.
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                // i % 2 gives each leaf to four threads, so they race for the last folder as well
                // as for its parents.
                if (!createFolderPath(base + QStringLiteral("/leaf%1").arg(i % 2)))
                    ++failures;
            });
        }
        go = true;
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        QVERIFY(QFileInfo(base + QStringLiteral("/leaf0")).isDir());
        QVERIFY(QFileInfo(base + QStringLiteral("/leaf1")).isDir());
    }
}

LOOM_TEST_MAIN(FileOperationsTest)
#include "tst_fileoperations.moc"
