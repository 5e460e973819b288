/*
 * Turns registry snapshots into the text of a registry export. registryExportText writes the
 * header and then the keys in the order given, passing their values to registryValueText, which
 * picks quoted text, a dword or hexadecimal bytes by the type and by whether the data fits the
 * short form. The export does not check names itself, so registryUnexportableName is to be asked
 * first.
 */
#include "platform/registrytext.h"

namespace {

// Export lines stay within 80 columns, as the registry editor writes them.
const int kMaxLineLength = 80;

bool isPlainString(const QByteArray &data)
{
    // Written as quoted text only when reading it back gives the same bytes:
    // UTF-16 ending in exactly one NUL, and no line break inside.
    if (data.size() < 2 || data.size() % 2 != 0)
        return false;
    const QString units = registryDataToString(data);
    if (registryStringData(units) != data)
        return false;
    return !units.contains(QChar(0)) && !units.contains(QLatin1Char('\n')) && !units.contains(QLatin1Char('\r'));
}

QString hexText(const QString &prefix, const QByteArray &data, const QString &lineBreak)
{
    QString result;
    QString line = prefix;
    for (int i = 0; i < data.size(); ++i) {
        // Goes through uchar, as a plain char may be negative and the byte ff has to print as ff.
        QString piece = QStringLiteral("%1").arg(static_cast<uchar>(data.at(i)), 2, 16, QLatin1Char('0'));
        if (i + 1 < data.size())
            piece += QLatin1Char(',');
        // Keep room for the continuation backslash.
        if (line.size() + piece.size() > kMaxLineLength - 1 && line.size() > 2) {
            // A full continuation line holds 25 bytes: 2 spaces and 25 pieces of 3 make 77, and
            // another piece with its comma would pass 79. The prefix is not split, so a long name
            // can make the first line longer.
            result += line + QLatin1Char('\\') + lineBreak;
            line = QStringLiteral("  ");
        }
        line += piece;
    }
    return result + line;
}

} // namespace

QString registryTextHeader()
{
    return QStringLiteral("Windows Registry Editor Version 5.00");
}

QString registryQuotedString(const QString &text)
{
    QString escaped = text;
    // Backslashes go first; otherwise the backslash just put before a quote would be doubled too.
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString registryValueText(const RegistryValue &value, const QString &lineBreak)
{
    const QString name = value.name.isEmpty() ? QStringLiteral("@") : registryQuotedString(value.name);
    quint32 dword = 0;
    switch (value.type) {
    case RegistryType::Sz:
        if (isPlainString(value.data))
            return name + QLatin1Char('=') + registryQuotedString(registryDataToString(value.data));
        break;
    case RegistryType::Dword:
        // arg() applies to the literal alone, so a %1 in the value's name is left as it is.
        if (registryDataToDword(value.data, &dword))
            return name + QStringLiteral("=dword:") + QStringLiteral("%1").arg(dword, 8, 16, QLatin1Char('0'));
        break;
    case RegistryType::Binary:
        return hexText(name + QStringLiteral("=hex:"), value.data, lineBreak);
    default:
        break;
    }
    // Anything else, and a string or number whose bytes do not fit the plain form.
    return hexText(name + QStringLiteral("=hex(%1):").arg(value.type, 0, 16), value.data, lineBreak);
}

QString registryUnexportableName(const QList<RegistryKeySnapshot> &keys)
{
    const auto hasLineBreak = [](const QString &text) {
        return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
    };
    for (const RegistryKeySnapshot &key : keys) {
        // A key path stands bare between brackets, where "]" could end it early; value names are
        // quoted, so for them just line breaks matter.
        if (hasLineBreak(key.subKey) || key.subKey.contains(QLatin1Char(']')))
            return registryKeyPathText(key.root, key.subKey);
        for (const RegistryValue &value : key.values) {
            if (hasLineBreak(value.name))
                return registryKeyPathText(key.root, key.subKey) + QLatin1Char('\\') + value.name;
        }
    }
    return QString();
}

QString registryExportText(const QList<RegistryKeySnapshot> &keys, const QString &lineBreak)
{
    QString text = registryTextHeader() + lineBreak + lineBreak;
    for (const RegistryKeySnapshot &key : keys) {
        text += QLatin1Char('[') + registryKeyPathText(key.root, key.subKey) + QLatin1Char(']') + lineBreak;
        for (const RegistryValue &value : key.values)
            text += registryValueText(value, lineBreak) + lineBreak;
        text += lineBreak;
    }
    return text;
}
