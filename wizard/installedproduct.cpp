/*
 * Finds the installed product by way of its open command in the registry. findInstalledExecutable
 * goes through the registry views; for each, readRegisteredOpenCommand fetches the command text
 * and executableFromCommand cuts the program path out of it. Failures along the way become empty
 * strings, so a caller needs to test only for an empty path.
 */
#include "wizard/installedproduct.h"

#include "app/productprofile.h"
#include "platform/registrystore.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// "%NAME%" replaced by the variable's value; unknown names stay as written,
// as the system's expansion leaves them.
QString expandEnvironmentStrings(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("%([^%]+)%"));
    QString result;
    int last = 0;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += text.midRef(last, match.capturedStart() - last);
        const QString name = match.captured(1);
        // Asks whether the variable is set, so one with an empty value is replaced by nothing
        // instead of staying as "%NAME%".
        if (qEnvironmentVariableIsSet(name.toLocal8Bit().constData()))
            result += qEnvironmentVariable(name.toLocal8Bit().constData());
        else
            result += match.captured(0);
        last = match.capturedEnd();
    }
    result += text.midRef(last);
    return result;
}

} // namespace

QString readRegisteredOpenCommand(RegistryView view)
{
    const RegistryStore store;
    quint32 type = RegistryType::None;
    QByteArray data;
    const QString key = ProductProfile::productAppName() + QStringLiteral("\\shell\\open\\command");
    if (store.queryValue(RegistryRoot::ClassesRoot, key, QString(), &type, &data, view) != RegistryError::Success)
        return QString();
    // Text is stored as UTF-16, so fewer than three bytes hold at most one character, possibly
    // just the terminator.
    if ((type != RegistryType::Sz && type != RegistryType::ExpandSz) || data.size() < 3)
        return QString();
    QString text = registryDataToString(data);
    // Stored strings usually include their terminating NUL; it and whatever follows are cut off.
    const int nul = text.indexOf(QChar(0));
    if (nul >= 0)
        text.truncate(nul);
    text = text.trimmed();
    if (type == RegistryType::ExpandSz)
        text = expandEnvironmentStrings(text).trimmed();
    return text;
}

// "C:\My App\a.exe" in quotes loses the quotes. Unquoted, C:\My App\a.exe %1 has ".exe" at index
// 11, so the first 15 characters are taken and the blank in the folder name does no harm.
QString executableFromCommand(const QString &command)
{
    const QString trimmed = command.trimmed();
    QString path;
    // The search starts after the opening quote. An empty pair of quotes gives 1 and a missing
    // closing quote -1; both go to the unquoted rules.
    const int closingQuote = trimmed.startsWith(QLatin1Char('"')) ? trimmed.indexOf(QLatin1Char('"'), 1) : -1;
    if (closingQuote > 1) {
        path = trimmed.mid(1, closingQuote - 1);
    } else {
        const int exe = trimmed.indexOf(QLatin1String(".exe"), 0, Qt::CaseInsensitive);
        if (exe >= 0) {
            path = trimmed.left(exe + 4);
        } else {
            const int space = trimmed.indexOf(QLatin1Char(' '));
            path = space >= 0 ? trimmed.left(space) : trimmed;
        }
    }
    return QDir::fromNativeSeparators(path.trimmed());
}

// A command pointing at a file that no longer exists is passed over, and the next view gets its
// turn.
QString findInstalledExecutable()
{
    for (const RegistryView view : {RegistryView::Default, RegistryView::View64, RegistryView::View32}) {
        const QString path = executableFromCommand(readRegisteredOpenCommand(view));
        if (!path.isEmpty() && QFileInfo(path).isFile())
            return path;
    }
    return QString();
}
