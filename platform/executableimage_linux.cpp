/*
 * Decides whether a file is a complete ELF program that this machine can run, by following the
 * file's own header. isWholeExecutableImage checks the identity bytes first, since they select the
 * field widths and byte order for the later reads, then the program and section header tables,
 * then the file range of each loadable segment. The first failed test ends the check through
 * refuse, which pairs the false result with a short reason. Numbers come from readValue, and
 * ranges taken from the header are tested with fits.
 */
#include "platform/executableimage.h"

#include <QByteArray>
#include <QFile>

namespace {

constexpr quint32 kLoadSegment = 1; // PT_LOAD
constexpr qint64 kMaxTableBytes = 4 * 1024 * 1024;

bool refuse(QString *reason, const char *text)
{
    if (reason)
        *reason = QString::fromLatin1(text);
    return false;
}

// Puts the most significant byte first whatever the file's order: little-endian bytes 02 00 are
// read as 00, then 02, giving 2. The caller must make sure that offset + width lies inside bytes.
quint64 readValue(const QByteArray &bytes, qint64 offset, int width, bool bigEndian)
{
    quint64 result = 0;
    for (int i = 0; i < width; ++i) {
        const quint64 byte = quint8(bytes.at(int(offset) + (bigEndian ? i : width - 1 - i)));
        result = (result << 8) | byte;
    }
    return result;
}

// Subtracts instead of adding, because offset + length from a damaged header could wrap around.
// With a file of 100 bytes, offset 90 and length 20, only 10 bytes remain, so the range is
// refused.
bool fits(quint64 offset, quint64 length, quint64 fileSize)
{
    return offset <= fileSize && length <= fileSize - offset;
}

// Class, byte order and machine of the running program, read from its own header.
QByteArray ownIdentity()
{
    static const QByteArray identity = []() {
        QFile self(QStringLiteral("/proc/self/exe"));
        if (!self.open(QIODevice::ReadOnly))
            return QByteArray();
        const QByteArray header = self.read(20);
        if (header.size() < 20 || !header.startsWith("\x7f" "ELF"))
            return QByteArray();
        // Bytes 4 and 5 hold class and byte order, 18 and 19 the machine. They stay raw, as equal
        // byte order makes equal machines equal bytes. An empty result makes the caller skip the
        // comparison.
        return header.mid(4, 2) + header.mid(18, 2);
    }();
    return identity;
}

} // namespace

bool isWholeExecutableImage(const QString &path, QString *reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(reason, "cannot be read");
    const quint64 fileSize = quint64(file.size());
    const QByteArray header = file.read(64);
    // 52 bytes is the whole 32-bit header; the 64-bit one needs 64, which is tested once the class
    // is known.
    if (header.size() < 52 || !header.startsWith("\x7f" "ELF"))
        return refuse(reason, "not an ELF image");
    const char elfClass = header.at(4);
    const char encoding = header.at(5);
    if ((elfClass != 1 && elfClass != 2) || (encoding != 1 && encoding != 2))
        return refuse(reason, "unknown ELF class or byte order");
    const bool wide = elfClass == 2;
    const bool bigEndian = encoding == 2;
    if (wide && header.size() < 64)
        return refuse(reason, "truncated ELF header");
    const QByteArray own = ownIdentity();
    if (!own.isEmpty() && header.mid(4, 2) + header.mid(18, 2) != own)
        return refuse(reason, "built for another machine");
    const quint64 type = readValue(header, 16, 2, bigEndian);
    // Position-independent executables are marked ET_DYN, so both types have to pass.
    if (type != 2 && type != 3) // ET_EXEC, ET_DYN
        return refuse(reason, "not an executable");

    const int word = wide ? 8 : 4;
    const quint64 programTable = readValue(header, wide ? 0x20 : 0x1C, word, bigEndian);
    const quint64 sectionTable = readValue(header, wide ? 0x28 : 0x20, word, bigEndian);
    const quint64 programEntrySize = readValue(header, wide ? 0x36 : 0x2A, 2, bigEndian);
    const quint64 programCount = readValue(header, wide ? 0x38 : 0x2C, 2, bigEndian);
    const quint64 sectionEntrySize = readValue(header, wide ? 0x3A : 0x2E, 2, bigEndian);
    const quint64 sectionCount = readValue(header, wide ? 0x3C : 0x30, 2, bigEndian);

    const quint64 programBytes = programEntrySize * programCount;
    // The minimum entry size keeps the field reads in the loop below inside the table. The cap
    // bounds the memory read: 65535 entries of 56 bytes are 3669960 bytes and still pass.
    if (programCount == 0 || programEntrySize < quint64(wide ? 56 : 32) || programBytes > quint64(kMaxTableBytes))
        return refuse(reason, "no usable program header table");
    if (!fits(programTable, programBytes, fileSize))
        return refuse(reason, "program header table beyond the end of the file");
    // Offset 0 means there is no section table. Linkers usually put it near the end of the file,
    // so it can reveal a cut that spares the segments.
    if (sectionTable != 0 && !fits(sectionTable, sectionEntrySize * sectionCount, fileSize))
        return refuse(reason, "section header table beyond the end of the file");

    if (!file.seek(qint64(programTable)))
        return refuse(reason, "cannot be read");
    const QByteArray table = file.read(qint64(programBytes));
    if (quint64(table.size()) != programBytes)
        return refuse(reason, "cannot be read");
    for (quint64 i = 0; i < programCount; ++i) {
        const qint64 base = qint64(i * programEntrySize);
        if (readValue(table, base, 4, bigEndian) != kLoadSegment)
            continue;
        const quint64 offset = readValue(table, base + (wide ? 0x08 : 0x04), word, bigEndian);
        // This is the size in the file, not in memory: zero-filled data takes memory but no file
        // bytes.
        const quint64 size = readValue(table, base + (wide ? 0x20 : 0x10), word, bigEndian);
        if (!fits(offset, size, fileSize))
            return refuse(reason, "a loadable segment lies beyond the end of the file");
    }
    return true;
}
