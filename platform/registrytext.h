#pragma once

#include "platform/registrystore.h"

#include <QList>
#include <QString>

// Writer for the registry export text ("Windows Registry Editor Version 5.00"),
// the form a registry export is read back from.

// The header line, without a line break.
QString registryTextHeader();

// Wraps text in double quotes, doubling backslashes and escaping quotes.
QString registryQuotedString(const QString &text);

// One value in export form, e.g. "Name"="text", @=dword:0000002a or
// "Blob"=hex:01,02 (long hexadecimal data continues on further lines after a
// trailing backslash). Lines are joined by lineBreak; no final line break.
QString registryValueText(const RegistryValue &value, const QString &lineBreak = QStringLiteral("\r\n"));

// The first key path or value name among keys that the export text cannot
// carry (a line break anywhere, or "]" in a key name, as a store of an older
// version may hold); empty when every one can be written.
QString registryUnexportableName(const QList<RegistryKeySnapshot> &keys);

// The whole export: header, blank line, then each key as its bracketed full
// path followed by its values and a blank line.
QString registryExportText(const QList<RegistryKeySnapshot> &keys, const QString &lineBreak = QStringLiteral("\r\n"));
