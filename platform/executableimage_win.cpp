/*
 * Decides whether a file is a complete PE program for the running program's machine.
 * isWholeExecutableImage reads the DOS header, the PE signature with the COFF header, the optional
 * header and the section table in file order, and tests the ranges they name against the file
 * size. The sequential reads rely on the file position, so the detour to the string table has to
 * restore it. The first failed test returns through refuse with its reason.
 */
#include "platform/executableimage.h"

#include <QByteArray>
#include <QFile>

#include <windows.h>

namespace {

constexpr quint32 kCoffHeaderBytes = 20;
constexpr quint32 kSectionHeaderBytes = 40;
constexpr quint16 kPe32Magic = 0x10b;
constexpr quint16 kPe32PlusMagic = 0x20b;
constexpr int kSecurityDirectory = 4; // its address is a file offset: the signature at the end

bool refuse(QString *reason, const char *text)
{
    if (reason)
        *reason = QString::fromLatin1(text);
    return false;
}

// Starts at the highest byte and shifts down to the lowest: bytes 0B 02 give 0x020B. The caller
// has to check beforehand that the bytes exist, and width may be at most 4 for the result to hold
// them.
quint32 readLe(const QByteArray &bytes, qint64 offset, int width)
{
    quint32 result = 0;
    for (int i = width - 1; i >= 0; --i)
        result = (result << 8) | quint8(bytes.at(int(offset) + i));
    return result;
}

// The 64-bit parameters and the subtraction keep large 32-bit header values from wrapping: offset
// 0xFFFFFFF0 with length 0x20 is refused for a small file instead of looking like 0x10.
bool fits(quint64 offset, quint64 length, quint64 fileSize)
{
    return offset <= fileSize && length <= fileSize - offset;
}

// The COFF machine of the running program, read from its own loaded header.
quint16 ownMachine()
{
    // A null name yields the base address of the running program's own executable. A result of 0
    // from here on means unknown, and the caller then leaves out the machine comparison.
    const auto *base = reinterpret_cast<const unsigned char *>(GetModuleHandleW(nullptr));
    if (!base || base[0] != 'M' || base[1] != 'Z')
        return 0;
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    return nt->Signature == IMAGE_NT_SIGNATURE ? nt->FileHeader.Machine : 0;
}

} // namespace

bool isWholeExecutableImage(const QString &path, QString *reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(reason, "cannot be read");
    const quint64 fileSize = quint64(file.size());
    const QByteArray dos = file.read(64);
    if (dos.size() < 64 || !dos.startsWith("MZ"))
        return refuse(reason, "not a PE image");
    // The DOS header keeps the file offset of the PE signature at 0x3C.
    const quint32 peOffset = readLe(dos, 0x3C, 4);
    if (!fits(peOffset, 4 + kCoffHeaderBytes, fileSize) || !file.seek(peOffset))
        return refuse(reason, "truncated PE header");
    const QByteArray coff = file.read(4 + kCoffHeaderBytes);
    if (coff.size() != int(4 + kCoffHeaderBytes) || !coff.startsWith(QByteArray("PE\0\0", 4)))
        return refuse(reason, "not a PE image");
    const quint16 machine = quint16(readLe(coff, 4, 2));
    const quint32 sectionCount = readLe(coff, 6, 2);
    const quint32 optionalBytes = readLe(coff, 20, 2);
    const quint32 characteristics = readLe(coff, 22, 2);
    const quint16 own = ownMachine();
    if (own != 0 && machine != own)
        return refuse(reason, "built for another machine");
    // A DLL carries the executable flag as well, so the DLL flag has to be tested separately.
    if (!(characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) || (characteristics & IMAGE_FILE_DLL))
        return refuse(reason, "not an executable");

    // The optional header follows the COFF header directly, so the read below needs no seek: the
    // file position is already here.
    const quint64 optionalOffset = quint64(peOffset) + 4 + kCoffHeaderBytes;
    if (optionalBytes < 2 || !fits(optionalOffset, optionalBytes, fileSize))
        return refuse(reason, "truncated optional header");
    const QByteArray optional = file.read(optionalBytes);
    if (quint32(optional.size()) != optionalBytes)
        return refuse(reason, "cannot be read");
    const quint16 magic = quint16(readLe(optional, 0, 2));
    if (magic != kPe32Magic && magic != kPe32PlusMagic)
        return refuse(reason, "unknown optional header");
    // The 64-bit layout has wider fields before the directory count, which moves it from offset 92
    // to 108.
    const bool wide = magic == kPe32PlusMagic;
    const quint32 directoryCountOffset = wide ? 108 : 92;
    // This also covers the read of the header size at offset 60.
    if (optionalBytes < directoryCountOffset + 4)
        return refuse(reason, "truncated optional header");
    const quint32 headerBytes = readLe(optional, 60, 4);
    if (!fits(0, headerBytes, fileSize))
        return refuse(reason, "headers beyond the end of the file");
    const quint32 directoryCount = readLe(optional, directoryCountOffset, 4);
    // Directory entries are 8 bytes each and follow the count. For the 64-bit layout the entry
    // starts at 108 + 4 + 32 = 144, so the optional header must have at least 152 bytes to hold
    // it.
    const quint32 securityEntry = directoryCountOffset + 4 + kSecurityDirectory * 8;
    if (directoryCount > quint32(kSecurityDirectory) && optionalBytes >= securityEntry + 8) {
        const quint32 signatureOffset = readLe(optional, securityEntry, 4);
        const quint32 signatureBytes = readLe(optional, securityEntry + 4, 4);
        // Size 0 means the image carries no signature, which is no reason to refuse it.
        if (signatureBytes != 0 && !fits(signatureOffset, signatureBytes, fileSize))
            return refuse(reason, "the signature lies beyond the end of the file");
    }

    // An unstripped image keeps a COFF symbol and string table behind its sections.
    const quint32 symbolTable = readLe(coff, 12, 4);
    // Each symbol record takes 18 bytes; the product is formed in 64 bits so that a large count
    // cannot wrap.
    const quint64 symbolBytes = quint64(readLe(coff, 16, 4)) * 18;
    if (symbolTable != 0) {
        // The extra 4 bytes are the size field of the string table, which follows the last symbol
        // directly.
        if (!fits(symbolTable, symbolBytes + 4, fileSize))
            return refuse(reason, "the symbol table lies beyond the end of the file");
        // The position is now the start of the section table, which is read after this block and
        // would be misread without the seek back.
        const qint64 back = file.pos();
        if (!file.seek(qint64(symbolTable + symbolBytes)))
            return refuse(reason, "cannot be read");
        const QByteArray stringTableSize = file.read(4);
        // The stored size counts its own 4 bytes, so the range starts at the size field and not
        // behind it.
        if (stringTableSize.size() != 4 || !fits(symbolTable + symbolBytes, readLe(stringTableSize, 0, 4), fileSize)
            || !file.seek(back))
            return refuse(reason, "the symbol table lies beyond the end of the file");
    }

    if (sectionCount == 0)
        return refuse(reason, "no sections");
    const QByteArray sections = file.read(qint64(sectionCount) * kSectionHeaderBytes);
    if (quint64(sections.size()) != quint64(sectionCount) * kSectionHeaderBytes)
        return refuse(reason, "section table beyond the end of the file");
    for (quint32 i = 0; i < sectionCount; ++i) {
        const qint64 base = qint64(i) * kSectionHeaderBytes;
        const quint32 rawBytes = readLe(sections, base + 16, 4);
        const quint32 rawOffset = readLe(sections, base + 20, 4);
        // A section of uninitialized data has no bytes in the file, so its offset is not tested.
        if (rawBytes != 0 && !fits(rawOffset, rawBytes, fileSize))
            return refuse(reason, "a section lies beyond the end of the file");
    }
    return true;
}
