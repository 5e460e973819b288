#pragma once

#include <QString>

// On Windows the reader takes the version resource (VS_FIXEDFILEINFO).
// On Linux our executables carry their product version in an ELF note (owner
// "Tandrel", type 1) written at build time: a 52-byte fixed version block
// that starts with the signature 0xFEEF04BD, the same block the Windows
// version resource holds, so one reader rule serves both.
constexpr quint32 kVersionNoteType = 1;
constexpr quint32 kFixedVersionSignature = 0xFEEF04BDu;
constexpr int kFixedVersionBlockSize = 52;

// "%1.%2.%3.%4" from the product-version fields of the file's version note:
// high and low word of the most significant double word, then of the least
// significant one. Empty for a file without the note, with a truncated or
// malformed one, or for a file that is not ELF.
QString readFileProductVersion(const QString &path);
