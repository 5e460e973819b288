/*
 * Builds the text of a desktop entry and undoes its two layers of quoting. On writing, the program
 * first gets the Exec quoting and then the general string escapes; on reading, the general escapes
 * must come off first and the Exec quoting second. The other fields carry the string escapes
 * alone. All functions work on their arguments only and report no errors.
 */
#include "platform/shortcutfile.h"


namespace {

// The escapes of a desktop-entry string value.
QString escapedValue(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // One pass over the input, so the backslashes added here are not escaped a second time.
        // Escaping line feeds keeps each value on one line, which the reader relies on when it
        // splits the file at line feeds.
        if (c == QLatin1Char('\\'))
            result += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            result += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            result += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            result += QStringLiteral("\\r");
        else if (c == QLatin1Char(' ') && i == 0)
            result += QStringLiteral("\\s"); // a leading blank would be dropped by readers
        else
            result += c;
    }
    return result;
}

} // namespace

QString desktopEntryValue(const QString &escaped)
{
    QString result;
    for (int i = 0; i < escaped.size(); ++i) {
        const QChar c = escaped.at(i);
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (c != QLatin1Char('\\') || i + 1 == escaped.size()) {
            result += c;
            continue;
        }
        // Consumes the escaped character too. One without a special meaning stands for itself,
        // which also turns a doubled backslash into a single one.
        const QChar next = escaped.at(++i);
        if (next == QLatin1Char('n'))
            result += QLatin1Char('\n');
        else if (next == QLatin1Char('t'))
            result += QLatin1Char('\t');
        else if (next == QLatin1Char('r'))
            result += QLatin1Char('\r');
        else if (next == QLatin1Char('s'))
            result += QLatin1Char(' ');
        else
            result += next;
    }
    return result;
}

// Expects a value that has already been through desktopEntryValue. Returns the first word only;
// whatever follows it is ignored.
QString desktopEntryExecProgram(const QString &exec)
{
    QString program;
    // Quoting is recognised only when it starts at the first character.
    bool quoted = exec.startsWith(QLatin1Char('"'));
    for (int i = quoted ? 1 : 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted && c == QLatin1Char('\\') && i + 1 < exec.size()) {
            program += exec.at(++i);
        } else if (quoted && c == QLatin1Char('"')) {
            break;
        } else if (!quoted && c == QLatin1Char(' ')) {
            break;
        } else {
            program += c;
            // Folds "%%" back to one percent sign, so "50%%" gives "50%". A single one, as in
            // "%u", stays unchanged.
            if (c == QLatin1Char('%') && i + 1 < exec.size() && exec.at(i + 1) == QLatin1Char('%'))
                ++i;
        }
    }
    return program;
}

QString desktopEntryExecArgument(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument needs quotes, or it would vanish from the line.
    bool quote = argument.isEmpty();
    for (const QChar c : argument) {
        if (reserved.contains(c))
            quote = true;
    }
    QString result;
    for (const QChar c : argument) {
        // The four characters escaped here are all in the reserved list, so quote is already true
        // whenever one occurs. The first loop must finish before this one starts, because the
        // decision covers the whole argument.
        if (quote && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')))
            result += QLatin1Char('\\');
        result += c;
        if (c == QLatin1Char('%'))
            result += QLatin1Char('%');
    }
    return quote ? QLatin1Char('"') + result + QLatin1Char('"') : result;
}

QByteArray desktopEntryText(const ShortcutFileFields &fields)
{
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\n");
    text += QStringLiteral("Name=") + escapedValue(fields.name) + QLatin1Char('\n');
    // For a target of /a b\c the Exec quoting gives "/a b\\c", and the string escapes then double
    // both backslashes to "/a b\\\\c".
    text += QStringLiteral("Exec=") + escapedValue(desktopEntryExecArgument(fields.target)) + QLatin1Char('\n');
    text += QStringLiteral("Path=") + escapedValue(fields.workingDirectory) + QLatin1Char('\n');
    text += QStringLiteral("Icon=") + escapedValue(fields.icon) + QLatin1Char('\n');
    text += QStringLiteral("Comment=") + escapedValue(fields.comment) + QLatin1Char('\n');
    return text.toUtf8();
}
