/*
 * Checks that readFileProductVersion() finds the version note in an ELF file and returns an empty
 * string for files it cannot use. Besides two built programs, the tests feed it files crafted byte
 * by byte: ElfShape says what to vary, noteArea() builds the notes, and craftElf() places them
 * behind a header with one table that leads to them. The rows change a few fields of a shape that
 * is otherwise valid, so a wrong answer points at that change. On Windows the crafted files are
 * expected to have no version.
 */
#include "platform/fileversion.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace {

// How a crafted ELF file is laid out and what its version note holds.
struct ElfShape
{
    bool wide = true;           // 64-bit
    bool bigEndian = false;
    bool sectionTable = true;   // notes found through section headers, else program headers
    bool gnuNoteFirst = true;   // another owner's note before ours
    QByteArray owner = QByteArrayLiteral("Tandrel");
    quint32 type = 1;
    quint32 blockSize = 52;
    quint32 signature = 0xFEEF04BDu;
    // Two numbers of 16 bits each: 1 in the upper half and 2 in the lower read as "1.2".
    quint32 mostSignificant = (1u << 16) | 2u;
    quint32 leastSignificant = (3u << 16) | 4u;
    int truncateTo = -1;        // cut the file after this many bytes
    quint64 noteOffsetShift = 0; // moves the recorded note offset (past the end of the file)
};

class Writer
{
public:
    explicit Writer(bool bigEndian) : m_bigEndian(bigEndian) {}
    // Writes the lowest width bytes of value at offset and grows the buffer when the field ends
    // past it. Bytes already written outside the field stay as they are, so fields can be put in
    // any order.
    void put(qint64 offset, quint64 value, int width)
    {
        if (m_bytes.size() < offset + width)
            m_bytes.resize(int(offset + width));
        for (int i = 0; i < width; ++i) {
            // For 0x0102 in two bytes, big-endian starts with shift 8 and writes 01 02;
            // little-endian starts with shift 0 and writes 02 01.
            const int shift = 8 * (m_bigEndian ? width - 1 - i : i);
            m_bytes[int(offset + i)] = char((value >> shift) & 0xFF);
        }
    }
    void append32(quint64 value) { put(m_bytes.size(), value, 4); }
    void appendBytes(const QByteArray &bytes) { m_bytes.append(bytes); }
    void align4()
    {
        while (m_bytes.size() % 4)
            m_bytes.append('\0');
    }
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
    bool m_bigEndian;
};

// A note is three 32-bit numbers (name size, content size, type), then the name and the content,
// each padded to four bytes. With the default shape the other owner's note takes 12 + 4 + 20 = 36
// bytes and ours 12 + 8 + 52 = 72, which is 108 together.
QByteArray noteArea(const ElfShape &shape)
{
    Writer notes(shape.bigEndian);
    if (shape.gnuNoteFirst) {
        notes.append32(4);
        notes.append32(20);
        notes.append32(3);
        notes.appendBytes(QByteArray("GNU", 4));
        notes.appendBytes(QByteArray(20, 'x'));
    }
    const QByteArray name = shape.owner + '\0';
    notes.append32(quint32(name.size()));
    notes.append32(shape.blockSize);
    notes.append32(shape.type);
    notes.appendBytes(name);
    notes.align4();
    Writer block(shape.bigEndian);
    block.append32(shape.signature);
    block.append32(0x00010000);
    block.append32(shape.mostSignificant);
    block.append32(shape.leastSignificant);
    block.append32(shape.mostSignificant);
    block.append32(shape.leastSignificant);
    while (block.bytes().size() < int(shape.blockSize))
        block.append32(0);
    notes.appendBytes(block.bytes().left(int(shape.blockSize)));
    notes.align4();
    return notes.bytes();
}

QByteArray craftElf(const ElfShape &shape)
{
    // The notes must fit in the 256 bytes between these two offsets, or they would overwrite the
    // table.
    const qint64 noteOffset = 0x100;
    const qint64 tableOffset = 0x200;
    const QByteArray notes = noteArea(shape);
    const int word = shape.wide ? 8 : 4;

    Writer elf(shape.bigEndian);
    // The literal is split because E is a hexadecimal digit and would otherwise be taken into the
    // \x escape.
    elf.appendBytes(QByteArray("\x7f" "ELF", 4));
    elf.appendBytes(QByteArray(1, shape.wide ? 2 : 1));
    elf.appendBytes(QByteArray(1, shape.bigEndian ? 2 : 1));
    elf.appendBytes(QByteArray(1, 1));
    elf.put(16, 2, 2); // executable
    const quint64 recordedNote = quint64(noteOffset) + shape.noteOffsetShift;
    if (shape.sectionTable) {
        const int entry = shape.wide ? 64 : 40;
        elf.put(shape.wide ? 0x28 : 0x20, quint64(tableOffset), word);
        elf.put(shape.wide ? 0x3A : 0x2E, quint64(entry), 2);
        elf.put(shape.wide ? 0x3C : 0x30, 2, 2);
        // Entry 0 is the null section; entry 1 holds the notes.
        const qint64 second = tableOffset + entry;
        elf.put(second + 4, 7, 4);
        elf.put(second + (shape.wide ? 0x18 : 0x10), recordedNote, word);
        elf.put(second + (shape.wide ? 0x20 : 0x14), quint64(notes.size()), word);
        // Writing the last byte extends the file to the whole table. In 64-bit form the size field
        // ends 40 bytes into an entry of 64, so the last 24 would be absent.
        elf.put(tableOffset + 2 * entry - 1, 0, 1);
    } else {
        const int entry = shape.wide ? 56 : 32;
        elf.put(shape.wide ? 0x20 : 0x1C, quint64(tableOffset), word);
        elf.put(shape.wide ? 0x36 : 0x2A, quint64(entry), 2);
        elf.put(shape.wide ? 0x38 : 0x2C, 1, 2);
        elf.put(tableOffset, 4, 4);
        elf.put(tableOffset + (shape.wide ? 0x08 : 0x04), recordedNote, word);
        elf.put(tableOffset + (shape.wide ? 0x20 : 0x10), quint64(notes.size()), word);
        elf.put(tableOffset + entry - 1, 0, 1);
    }
    QByteArray bytes = elf.bytes();
    bytes.replace(int(noteOffset), notes.size(), notes);
    if (shape.truncateTo >= 0)
        bytes.truncate(shape.truncateTo);
    return bytes;
}

} // namespace

Q_DECLARE_METATYPE(ElfShape)

class FileVersionTest : public QObject
{
    Q_OBJECT

private slots:
    void builtExecutablesCarryTheProjectVersion_data();
    void builtExecutablesCarryTheProjectVersion();
    void craftedFiles_data();
    void craftedFiles();
    void filesWithoutAnElfImage_data();
    void filesWithoutAnElfImage();
};

void FileVersionTest::builtExecutablesCarryTheProjectVersion_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("downloader") << QStringLiteral("TandrelLoomDownloader");
    QTest::newRow("loom-sync") << QStringLiteral("loom-sync");
}

void FileVersionTest::builtExecutablesCarryTheProjectVersion()
{
    QFETCH(QString, program);
    QCOMPARE(readFileProductVersion(toolPath(program)), QStringLiteral(LOOM_EXPECTED_PRODUCT_VERSION));
    // A test program is built without the note.
    QCOMPARE(readFileProductVersion(QCoreApplication::applicationFilePath()), QString());
}

void FileVersionTest::craftedFiles_data()
{
    QTest::addColumn<ElfShape>("shape");
    QTest::addColumn<QString>("expected");

    const ElfShape plain;
    QTest::newRow("64-bit little-endian, section headers") << plain << QStringLiteral("1.2.3.4");
    ElfShape shape = plain;
    shape.wide = false;
    shape.bigEndian = true;
    shape.mostSignificant = (65535u << 16) | 0u;
    // 300 does not fit in a byte and 65535 fills 16 bits, so a reader that splits the words
    // wrongly gives other numbers.
    shape.leastSignificant = (7u << 16) | 300u;
    QTest::newRow("32-bit big-endian") << shape << QStringLiteral("65535.0.7.300");
    shape = plain;
    shape.sectionTable = false;
    shape.gnuNoteFirst = false;
    QTest::newRow("program headers only") << shape << QStringLiteral("1.2.3.4");
    shape = plain;
    shape.blockSize = 60;
    QTest::newRow("longer block") << shape << QStringLiteral("1.2.3.4");

    shape = plain;
    // As long as Tandrel and different in the last letter only, so a check of the size or of the
    // first letters would let it through.
    shape.owner = QByteArrayLiteral("Tandrex");
    QTest::newRow("another owner") << shape << QString();
    shape = plain;
    shape.type = 2;
    QTest::newRow("another type") << shape << QString();
    shape = plain;
    // One word short. The version itself lies in the first 24 bytes and is complete, so the file
    // has to be refused for its size.
    shape.blockSize = 48;
    QTest::newRow("block too short") << shape << QString();
    shape = plain;
    shape.signature = 0xFEEF04BEu;
    QTest::newRow("wrong signature") << shape << QString();
    shape = plain;
    // Our note starts at 36 and its block at 36 + 12 + 8 = 56, so only four bytes of the block
    // remain.
    shape.truncateTo = 0x100 + 60;
    QTest::newRow("file ends inside the note") << shape << QString();
    shape = plain;
    // In a 64-bit header the section table offset starts at byte 40, so the cut falls just before
    // it.
    shape.truncateTo = 40;
    QTest::newRow("file ends inside the header") << shape << QString();
    shape = plain;
    shape.noteOffsetShift = 0x100000;
    QTest::newRow("note offset past the end") << shape << QString();
    shape = plain;
    // The recorded offset becomes 0xFFFFFFFFFFFFF100, which is -3840 as a signed number; a signed
    // comparison with the file size alone would accept it.
    shape.noteOffsetShift = Q_UINT64_C(0xFFFFFFFFFFFFF000);
    QTest::newRow("note offset wrapping around") << shape << QString();
}

void FileVersionTest::craftedFiles()
{
    QFETCH(ElfShape, shape);
    QFETCH(QString, expected);
#ifdef Q_OS_WIN
    // The note is how our Linux programs carry their version; Windows reads
    // version resources (builtExecutablesCarryTheProjectVersion) and finds
    // none in an ELF file, whatever its note says.
    if (!expected.isEmpty())
        expected.clear();
#endif
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("crafted"));
    QVERIFY(writeFile(path, craftElf(shape)));
    QCOMPARE(readFileProductVersion(path), expected);
}

void FileVersionTest::filesWithoutAnElfImage_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("exists");
    QTest::newRow("missing") << QByteArray() << false;
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("script") << QByteArray("#!/bin/sh\necho Tandrel\n") << true;
    QTest::newRow("PE image") << QByteArray("MZ\x90\0", 4) + QByteArray(200, '\0') << true;
    // The class byte is 3, while 1 stands for 32-bit and 2 for 64-bit.
    QTest::newRow("unknown ELF class") << QByteArray("\x7f" "ELF\x03\x01\x01", 7) + QByteArray(100, '\0') << true;
}

void FileVersionTest::filesWithoutAnElfImage()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, exists);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("file"));
    if (exists)
        QVERIFY(writeFile(path, content));
    QCOMPARE(readFileProductVersion(path), QString());
}

LOOM_TEST_MAIN(FileVersionTest)
#include "tst_fileversion.moc"
