/*
 * Finds the product version in an ELF file by walking its headers down to the notes. The file
 * header gives width, byte order and the places of two tables; the section table is tried first,
 * then the program table. Each note area they point to is read as a bounded block and searched,
 * and the first version found is returned. A damaged table or area is passed over, so the result
 * is empty only when none of them gives a version.
 */
#include "platform/fileversion.h"

#include <QByteArray>
#include <QFile>

namespace {

constexpr quint32 kSectionNote = 7;   // SHT_NOTE
constexpr quint32 kSegmentNote = 4;   // PT_NOTE
// Headers and note areas larger than this are not ours; refusing them keeps a
// hostile file from making us read a lot.
constexpr qint64 kMaxTableBytes = 4 * 1024 * 1024;
constexpr qint64 kMaxNoteAreaBytes = 1024 * 1024;
// Stored without the terminating NUL, which is added where names are compared.
const QByteArray kNoteOwner = QByteArrayLiteral("Tandrel");

// Reads integers of the file's width and byte order from a byte block, with
// every access bounds-checked.
class Reader
{
public:
    // Keeps a reference only, so the bytes must outlive the reader.
    Reader(const QByteArray &bytes, bool bigEndian) : m_bytes(bytes), m_bigEndian(bigEndian) {}

    bool has(qint64 offset, qint64 length) const
    {
        // Subtracting from the size, rather than adding offset and length, cannot overflow on huge
        // values.
        return offset >= 0 && length >= 0 && offset <= m_bytes.size() && length <= m_bytes.size() - offset;
    }
    // Does not check the range itself: callers ask has() first or know the block is long enough.
    // Bytes are taken from the most significant down, so 34 12 in a little-endian file is read
    // from its second byte and gives 0x1234.
    quint64 value(qint64 offset, int width) const
    {
        quint64 result = 0;
        for (int i = 0; i < width; ++i) {
            const quint64 byte = quint8(m_bytes.at(int(offset) + (m_bigEndian ? i : width - 1 - i)));
            result = (result << 8) | byte;
        }
        return result;
    }
    quint32 u16(qint64 offset) const { return quint32(value(offset, 2)); }
    quint32 u32(qint64 offset) const { return quint32(value(offset, 4)); }

private:
    const QByteArray &m_bytes;
    bool m_bigEndian;
};

// Empty for a zero length, a range outside the file, a block over the limit or a short read, so
// callers need only one test.
QByteArray readBlock(QFile &file, quint64 offset, quint64 length)
{
    if (length == 0 || length > quint64(kMaxTableBytes) || offset > quint64(file.size())
        || length > quint64(file.size()) - offset)
        return QByteArray();
    if (!file.seek(qint64(offset)))
        return QByteArray();
    const QByteArray bytes = file.read(qint64(length));
    return bytes.size() == qint64(length) ? bytes : QByteArray();
}

// Looks through one note area for our version note.
QString versionFromNotes(const QByteArray &area, bool bigEndian)
{
    const Reader reader(area, bigEndian);
    qint64 offset = 0;
    // Rounds up to a multiple of four, as name and descriptor are padded: 5 becomes 8, and 8 stays
    // 8.
    const auto aligned = [](qint64 n) { return (n + 3) & ~qint64(3); };
    // A note starts with three 4-byte fields: name size, descriptor size and type. Each turn moves
    // on by at least these 12 bytes, so the loop ends even when both sizes are zero.
    while (reader.has(offset, 12)) {
        const qint64 nameSize = reader.u32(offset);
        const qint64 descSize = reader.u32(offset + 4);
        const quint32 type = reader.u32(offset + 8);
        const qint64 nameOffset = offset + 12;
        const qint64 descOffset = nameOffset + aligned(nameSize);
        // The descriptor's own padding is not required, since the last note may end without it.
        if (!reader.has(nameOffset, aligned(nameSize)) || !reader.has(descOffset, descSize))
            return QString(); // a truncated note ends the area
        const QByteArray name = area.mid(int(nameOffset), int(nameSize));
        // The name size in a note counts the terminating NUL, so this owner takes 8 bytes and its
        // descriptor starts 20 bytes into the note.
        if (type == kVersionNoteType && name == kNoteOwner + '\0') {
            if (descSize < kFixedVersionBlockSize || reader.u32(descOffset) != kFixedVersionSignature)
                return QString();
            const quint32 mostSignificant = reader.u32(descOffset + 16);
            const quint32 leastSignificant = reader.u32(descOffset + 20);
            return QStringLiteral("%1.%2.%3.%4")
                .arg(mostSignificant >> 16)
                .arg(mostSignificant & 0xFFFF)
                .arg(leastSignificant >> 16)
                .arg(leastSignificant & 0xFFFF);
        }
        offset = descOffset + aligned(descSize);
    }
    return QString();
}

} // namespace

QString readFileProductVersion(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray header = file.read(64);
    // 52 bytes is the 32-bit header, the shorter of the two. The literal is split because E is a
    // hex digit and would otherwise be read as part of \x7f.
    if (header.size() < 52 || !header.startsWith("\x7f" "ELF"))
        return QString();
    // Class 1 is 32-bit and 2 is 64-bit; encoding 1 is little-endian and 2 big-endian. The field
    // positions below depend on the class.
    const char elfClass = header.at(4);
    const char encoding = header.at(5);
    if ((elfClass != 1 && elfClass != 2) || (encoding != 1 && encoding != 2))
        return QString();
    const bool wide = elfClass == 2;
    const bool bigEndian = encoding == 2;
    if (wide && header.size() < 64)
        return QString();
    const Reader reader(header, bigEndian);
    // File offsets and sizes are as wide as the class; counts and entry sizes take two bytes in
    // both.
    const int word = wide ? 8 : 4;

    // Section headers name every note section; a file stripped of them still
    // has its note segments.
    const quint64 sectionTable = reader.value(wide ? 0x28 : 0x20, word);
    const quint32 sectionEntrySize = reader.u16(wide ? 0x3A : 0x2E);
    const quint32 sectionCount = reader.u16(wide ? 0x3C : 0x30);
    const quint64 programTable = reader.value(wide ? 0x20 : 0x1C, word);
    const quint32 programEntrySize = reader.u16(wide ? 0x36 : 0x2A);
    const quint32 programCount = reader.u16(wide ? 0x38 : 0x2C);

    struct Table
    {
        quint64 offset;
        quint32 entrySize;
        quint32 count;
        bool sections;
    };
    const Table tables[] = {{sectionTable, sectionEntrySize, sectionCount, true},
                            {programTable, programEntrySize, programCount, false}};
    for (const Table &table : tables) {
        // The size of a standard entry. Anything smaller would let the field reads below run past
        // the last entry.
        const quint32 minimumEntry = table.sections ? (wide ? 64u : 40u) : (wide ? 56u : 32u);
        if (table.count == 0 || table.offset == 0 || table.entrySize < minimumEntry)
            continue;
        // Both factors come from 16-bit fields, so the 64-bit product cannot overflow; a table
        // over the limit comes back empty and is skipped.
        const QByteArray entries = readBlock(file, table.offset, quint64(table.entrySize) * table.count);
        if (entries.isEmpty())
            continue;
        const Reader entryReader(entries, bigEndian);
        for (quint32 i = 0; i < table.count; ++i) {
            const qint64 base = qint64(i) * table.entrySize;
            quint32 type = 0;
            quint64 offset = 0;
            quint64 size = 0;
            if (table.sections) {
                type = entryReader.u32(base + 4);
                offset = entryReader.value(base + (wide ? 0x18 : 0x10), word);
                size = entryReader.value(base + (wide ? 0x20 : 0x14), word);
                if (type != kSectionNote)
                    continue;
            } else {
                // A program header starts with its type, while a section header has its name index
                // first and the type at byte 4.
                type = entryReader.u32(base);
                offset = entryReader.value(base + (wide ? 0x08 : 0x04), word);
                size = entryReader.value(base + (wide ? 0x20 : 0x10), word);
                if (type != kSegmentNote)
                    continue;
            }
            if (size > quint64(kMaxNoteAreaBytes))
                continue;
            // An unreadable area arrives empty and yields no version, so the search goes on with
            // the next entry.
            const QString version = versionFromNotes(readBlock(file, offset, size), bigEndian);
            if (!version.isEmpty())
                return version;
        }
    }
    return QString();
}
