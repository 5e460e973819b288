#pragma once

// Finds the translation keys the program's sources use, with the Chinese
// default written next to each: every text is looked up as
// text(key, chineseDefault), directly or through a small helper or table
// ({"Key", "默认"}), so a key literal is followed by its default literal.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

struct SourceLiteral
{
    QString text;
    int begin = 0; // offset of the opening quote
    int end = 0;   // offset after the closing quote (of the last piece, for "a" "b")
    int line = 0;
};

struct KeyUse
{
    QString key;
    QString defaultText; // empty when no Chinese default follows the key
    QString where;       // file:line
};

inline QString unescapeLiteral(const QString &raw)
{
    QString out;
    for (int i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        if (c != QLatin1Char('\\') || i + 1 == raw.size()) {
            out.append(c);
            continue;
        }
        const QChar next = raw.at(++i);
        if (next == QLatin1Char('n'))
            out.append(QLatin1Char('\n'));
        else if (next == QLatin1Char('t'))
            out.append(QLatin1Char('\t'));
        else if (next == QLatin1Char('u') && i + 4 < raw.size()) {
            out.append(QChar(raw.mid(i + 1, 4).toUShort(nullptr, 16)));
            i += 4;
        } else
            out.append(next);
    }
    return out;
}

// The string literals of C++ source text, comments and character literals
// skipped, adjacent pieces ("a" "b") joined.
inline QList<SourceLiteral> sourceLiterals(const QString &source)
{
    QList<SourceLiteral> literals;
    int line = 1;
    const int n = source.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = source.at(i);
        if (c == QLatin1Char('\n')) {
            ++line;
        } else if (c == QLatin1Char('/') && i + 1 < n && source.at(i + 1) == QLatin1Char('/')) {
            while (i < n && source.at(i) != QLatin1Char('\n'))
                ++i;
            --i;
        } else if (c == QLatin1Char('/') && i + 1 < n && source.at(i + 1) == QLatin1Char('*')) {
            const int close = source.indexOf(QLatin1String("*/"), i + 2);
            const int stop = close < 0 ? n : close + 2;
            line += source.midRef(i, stop - i).count(QLatin1Char('\n'));
            i = stop - 1;
        } else if (c == QLatin1Char('\'')) {
            ++i;
            while (i < n && source.at(i) != QLatin1Char('\'')) {
                if (source.at(i) == QLatin1Char('\\'))
                    ++i;
                ++i;
            }
        } else if (c == QLatin1Char('"')) {
            const int begin = i;
            QString raw;
            ++i;
            while (i < n && source.at(i) != QLatin1Char('"') && source.at(i) != QLatin1Char('\n')) {
                if (source.at(i) == QLatin1Char('\\') && i + 1 < n) {
                    raw.append(source.at(i));
                    ++i;
                }
                raw.append(source.at(i));
                ++i;
            }
            // Joined to the previous literal when only blanks separate them.
            if (!literals.isEmpty() && source.midRef(literals.last().end, begin - literals.last().end).trimmed().isEmpty()) {
                literals.last().text += unescapeLiteral(raw);
                literals.last().end = i + 1;
            } else {
                literals.append({unescapeLiteral(raw), begin, i + 1, line});
            }
        }
    }
    return literals;
}

inline bool hasNonAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return true;
    }
    return false;
}

// A literal is taken for a key when it is one of knownKeys or has the
// prefix of the windows' and the wizard's keys.
inline QList<KeyUse> keyUses(const QString &source, const QString &where, const QSet<QString> &knownKeys)
{
    static const QRegularExpression keyShape(
        QStringLiteral("^(?:Widget|Updater|Simplicity|DownloadIssue|Download)_[A-Za-z0-9_]+$"));
    const int maxGap = 160; // between a key and its default: a closing bracket, a variable declaration
    QList<KeyUse> uses;
    const QList<SourceLiteral> literals = sourceLiterals(source);
    for (int i = 0; i < literals.size(); ++i) {
        const SourceLiteral &literal = literals.at(i);
        if (!knownKeys.contains(literal.text) && !keyShape.match(literal.text).hasMatch())
            continue;
        KeyUse use{literal.text, QString(), QStringLiteral("%1:%2").arg(where).arg(literal.line)};
        if (i + 1 < literals.size()) {
            const SourceLiteral &next = literals.at(i + 1);
            if (next.begin - literal.end <= maxGap && hasNonAscii(next.text))
                use.defaultText = next.text;
        }
        uses.append(use);
    }
    return uses;
}

// The program's own sources: every library folder (not the tests, the
// benchmarks or the companion programs, which show no translated text).
inline QStringList programSourceFiles(const QString &root)
{
    QStringList files;
    const QStringList folders{QStringLiteral("app"),  QStringLiteral("platform"), QStringLiteral("net"),
                              QStringLiteral("sync"), QStringLiteral("update"),   QStringLiteral("device"),
                              QStringLiteral("ui")};
    for (const QString &folder : folders) {
        QDirIterator it(root + QLatin1Char('/') + folder, {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(it.next());
    }
    files.sort();
    return files;
}
