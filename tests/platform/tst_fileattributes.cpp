/*
 * Tests how Windows-style attribute bits are read from and written to files, folders and links, on
 * Windows and elsewhere. Qt Test runs init() before each test function and data row, so each
 * starts with a fresh directory holding file.txt and folder, and marks or links from an earlier
 * one cannot reach it. Refusals are checked by their error code and by the path in the error text.
 * Where the refused entry exists, it is read again to show that its marks stayed as they were.
 */
#include "platform/fileattributes.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class FileAttributesTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void kindBits_data();
    void kindBits();
    void missingPaths_data();
    void missingPaths();
    void hiddenSystemRoundTrip_data();
    void hiddenSystemRoundTrip();
    void marksTravelWithTheFile();
    void readOnlyIsTheWriteBits();
    void marksOnLinkRefused();
    void marksOfImmutableEntryStay_data();
    void marksOfImmutableEntryStay();
    void unsupportedFileSystemIsAClearError();

private:
    // What a new file without marks reports: Windows sets the archive bit
    // on every file it creates, Linux has no such bit.
#ifdef Q_OS_WIN
    static constexpr quint32 kNewFile = FileAttribute::Archive;
#else
    static constexpr quint32 kNewFile = FileAttribute::Normal;
#endif
    // Normal stands for no other bit being set, so it is removed before ReadOnly is added. Archive
    // becomes Archive with ReadOnly, while Normal becomes ReadOnly alone.
    static constexpr quint32 kReadOnlyFile = (kNewFile & ~quint32(FileAttribute::Normal)) | FileAttribute::ReadOnly;

    QScopedPointer<QTemporaryDir> m_dir;
    QString path(const QString &name) const { return m_dir->filePath(name); }
};

void FileAttributesTest::init()
{
    // The new directory is created before reset() deletes the old one, which removes its files as
    // well.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QVERIFY(writeFile(path("file.txt"), "x"));
    QVERIFY(QDir(m_dir->path()).mkdir("folder"));
}

void FileAttributesTest::kindBits_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("linkTarget"); // empty: no link
    QTest::addColumn<bool>("reparsePoint");
    QTest::addColumn<bool>("directory");

    QTest::newRow("regular file") << "file.txt" << QString() << false << false;
    QTest::newRow("folder") << "folder" << QString() << false << true;
    QTest::newRow("link to file") << "file-link" << "file.txt" << true << false;
    // A link to a folder carries both bits, a link to a file only ReparsePoint. The dangling link
    // has no target to take a kind from, so it is expected without Directory.
    QTest::newRow("link to folder (junction)") << "folder-link" << "folder" << true << true;
    QTest::newRow("dangling link") << "dangling-link" << "nowhere" << true << false;
}

void FileAttributesTest::kindBits()
{
    QFETCH(QString, name);
    QFETCH(QString, linkTarget);
    QFETCH(bool, reparsePoint);
    QFETCH(bool, directory);
    if (!linkTarget.isEmpty())
        LOOM_MAKE_SYMBOLIC_LINK(path(linkTarget), path(name));

    // Starts at a value other than 0, so the comparison proves that the call itself reported
    // success.
    int code = -1;
    const quint32 attributes = getFileAttributes(path(name), &code);
    QCOMPARE(code, 0);
    QVERIFY(attributes != FileAttribute::Invalid);
    QCOMPARE(bool(attributes & FileAttribute::ReparsePoint), reparsePoint);
    QCOMPARE(bool(attributes & FileAttribute::Directory), directory);
    QCOMPARE(isReparsePoint(path(name)), reparsePoint);

    // The cheap question gives the same kind, marks or not.
    if (!reparsePoint)
        QVERIFY(setFileAttributes(path(name), attributes | FileAttribute::Hidden));
    code = -1;
    const quint32 kind = getEntryKindAttributes(path(name), &code);
    QCOMPARE(code, 0);
    // The attributes were read before Hidden was set, so equality shows that the kind leaves the
    // mark out. The read that follows makes sure the mark is really there; links skip both steps
    // because they refuse marks.
    QCOMPARE(kind, attributes);
    if (!reparsePoint)
        QVERIFY(getFileAttributes(path(name)) & FileAttribute::Hidden);
}

void FileAttributesTest::missingPaths_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("expectedCode");

    QTest::newRow("missing file") << "absent.txt" << int(FileAttributeError::FileNotFound);
    // The code tells a missing last name from a missing folder before it. POSIX calls answer
    // ENOENT to both, so there the error number alone cannot separate this row from the one above.
    QTest::newRow("missing folder on the way") << "absent/x.txt" << int(FileAttributeError::PathNotFound);
    QTest::newRow("file used as a folder") << "file.txt/x" << int(FileAttributeError::PathNotFound);
}

void FileAttributesTest::missingPaths()
{
    QFETCH(QString, name);
    QFETCH(int, expectedCode);

    int code = 0;
    QCOMPARE(getFileAttributes(path(name), &code), quint32(FileAttribute::Invalid));
    QCOMPARE(code, expectedCode);
    QVERIFY(!isReparsePoint(path(name)));
    code = 0;
    QCOMPARE(getEntryKindAttributes(path(name), &code), quint32(FileAttribute::Invalid));
    QCOMPARE(code, expectedCode);

    QString errorText;
    // Writing has to fail with the same code as reading, and its text has to name the path.
    QVERIFY(!setFileAttributes(path(name), FileAttribute::Hidden, &code, &errorText));
    QCOMPARE(code, expectedCode);
    QVERIFY(errorText.contains(path(name)));
}

void FileAttributesTest::hiddenSystemRoundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<quint32>("marks");

    const quint32 hidden = FileAttribute::Hidden;
    const quint32 system = FileAttribute::System;
    QTest::newRow("file hidden") << "file.txt" << hidden;
    QTest::newRow("file system") << "file.txt" << system;
    QTest::newRow("folder hidden+system") << "folder" << (hidden | system);
}

void FileAttributesTest::hiddenSystemRoundTrip()
{
    QFETCH(QString, name);
    QFETCH(quint32, marks);
    const quint32 markBits = FileAttribute::Hidden | FileAttribute::System;

    const quint32 before = getFileAttributes(path(name));
    // The folder and the file must start without marks, or the later comparisons would prove
    // nothing.
    QCOMPARE(before & markBits, 0u);

    int code = -1;
    QString errorText;
    // The old bits are passed along with the marks. For a plain file outside Windows that includes
    // Normal, so the setter has to accept Normal beside other bits.
    QVERIFY2(setFileAttributes(path(name), before | marks, &code, &errorText), qPrintable(errorText));
    QCOMPARE(code, 0);
    const quint32 marked = getFileAttributes(path(name));
    QCOMPARE(marked & markBits, marks);
    // The marks change nothing else.
    QCOMPARE(marked & ~markBits & ~quint32(FileAttribute::Normal), before & ~quint32(FileAttribute::Normal));

    QVERIFY2(setFileAttributes(path(name), marked & ~markBits, &code, &errorText), qPrintable(errorText));
    // Compares the whole value, not just the marks. When no other bit is left, as for a plain file
    // outside Windows, the result has to read as Normal again and not as zero.
    QCOMPARE(getFileAttributes(path(name)), before);
}

void FileAttributesTest::marksTravelWithTheFile()
{
    QVERIFY(setFileAttributes(path("file.txt"), FileAttribute::Hidden | FileAttribute::System));
    QVERIFY(QFile::rename(path("file.txt"), path("folder/moved.txt")));
    // Both names lie in one temporary directory, so the move needs no copy. The marks have to
    // belong to the file itself and not to a record kept under its old path.
    QCOMPARE(getFileAttributes(path("folder/moved.txt")) & (FileAttribute::Hidden | FileAttribute::System),
             quint32(FileAttribute::Hidden | FileAttribute::System));
    // A different file under the old name starts unmarked.
    QVERIFY(writeFile(path("file.txt"), "x"));
    QCOMPARE(getFileAttributes(path("file.txt")), kNewFile);
}

void FileAttributesTest::readOnlyIsTheWriteBits()
{
    const QString file = path("file.txt");
    QVERIFY(setFileAttributes(file, FileAttribute::ReadOnly));
    QCOMPARE(QFile::permissions(file) & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
    QVERIFY(QFile::permissions(file) & QFile::ReadOwner);
    // Only ReadOnly was passed, yet on Windows the archive bit is expected to remain beside it.
    QCOMPARE(getFileAttributes(file), kReadOnlyFile);

    QVERIFY(setFileAttributes(file, FileAttribute::Normal));
    // Just the owner's write bit is required here; which others come back is left open.
    QVERIFY(QFile::permissions(file) & QFile::WriteOwner);
    QCOMPARE(getFileAttributes(file), kNewFile);

    // Any write bit means writable.
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteGroup));
    // The owner can no longer write and only the group can, which is still enough to keep ReadOnly
    // clear.
    QCOMPARE(getFileAttributes(file) & FileAttribute::ReadOnly, 0u);
}

void FileAttributesTest::marksOnLinkRefused()
{
    LOOM_MAKE_SYMBOLIC_LINK(path("file.txt"), path("file-link"));
    int code = 0;
    QString errorText;
    QVERIFY(!setFileAttributes(path("file-link"), FileAttribute::Hidden, &code, &errorText));
    // This code sets a link apart from a pinned entry, which gives AccessDenied.
    QCOMPARE(code, int(FileAttributeError::NotSupported));
    QVERIFY(errorText.contains(path("file-link")));
    // Neither the link nor its target got the mark.
    QCOMPARE(getFileAttributes(path("file.txt")) & FileAttribute::Hidden, 0u);
    QCOMPARE(getFileAttributes(path("file-link")) & FileAttribute::Hidden, 0u);
    // Clearing marks on a link has nothing to do and succeeds.
    QVERIFY(setFileAttributes(path("file-link"), FileAttribute::Normal, &code));
    QCOMPARE(code, 0);
}

void FileAttributesTest::marksOfImmutableEntryStay_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<quint32>("wanted");

    QTest::newRow("file: clear the marks") << "file.txt" << quint32(FileAttribute::Normal);
    QTest::newRow("file: change the marks") << "file.txt" << quint32(FileAttribute::System);
    // A folder's value without marks is Directory, so this row asks for the same clearing as the
    // first one does with Normal.
    QTest::newRow("folder: clear the marks") << "folder" << quint32(FileAttribute::Directory);
}

void FileAttributesTest::marksOfImmutableEntryStay()
{
    QFETCH(QString, name);
    QFETCH(quint32, wanted);
    const QString entry = path(name);

    // The mark has to be set before the entry is pinned, since afterwards it could not be written.
    QVERIFY(setFileAttributes(entry, FileAttribute::Hidden));
    if (!setImmutable(entry, true))
        QSKIP("chattr +i is not supported here, so an entry cannot be pinned");
    int code = 0;
    QString errorText;
    const bool changed = setFileAttributes(entry, wanted, &code, &errorText);
    // Read while the entry is still pinned, so that it shows the state the refused call left
    // behind.
    const quint32 after = getFileAttributes(entry);
    // Unpinned before any result is checked: a failed check returns from the test at once, and the
    // temporary directory could not delete an entry that is still immutable.
    QVERIFY(setImmutable(entry, false));

    // A pinned entry is a refusal of this entry, not a file system without marks,
    // and never a silent success.
    QVERIFY(!changed);
    QCOMPARE(code, int(FileAttributeError::AccessDenied));
    QVERIFY2(errorText.contains(entry), qPrintable(errorText));
    // The old mark has to be there alone. In the row that asks for System, a half-done change
    // would show up as both marks or none.
    QCOMPARE(after & (FileAttribute::Hidden | FileAttribute::System), quint32(FileAttribute::Hidden));
}

void FileAttributesTest::unsupportedFileSystemIsAClearError()
{
    // The process file system keeps no extended attributes; writing the marks
    // must fail instead of pretending, and leave the entry alone.
#ifdef Q_OS_WIN
    QSKIP("every Windows file system keeps the hidden and system attributes");
#endif
    const QString procEntry = QStringLiteral("/proc/self/comm");
    if (!QFileInfo::exists(procEntry))
        QSKIP("no /proc file system to show a file system without extended attributes");
    const quint32 before = getFileAttributes(procEntry);
    QVERIFY(before != FileAttribute::Invalid);
    QCOMPARE(before & FileAttribute::Hidden, 0u);

    int code = 0;
    QString errorText;
    // All other bits are passed back as they were read, so Hidden is the only change asked for and
    // the only reason to fail.
    QVERIFY(!setFileAttributes(procEntry, before | FileAttribute::Hidden, &code, &errorText));
    QCOMPARE(code, int(FileAttributeError::NotSupported));
    // The text has to blame the file system, unlike the refusal of a single pinned entry.
    QVERIFY2(errorText.contains(QLatin1String("does not support hidden/system marks")), qPrintable(errorText));
    QVERIFY(errorText.contains(procEntry));
    QCOMPARE(getFileAttributes(procEntry), before);
}

LOOM_TEST_MAIN(FileAttributesTest)
#include "tst_fileattributes.moc"
