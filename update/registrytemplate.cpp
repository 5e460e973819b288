/*
 * Reads and writes the text form of registry values and applies such text to the registry as one
 * unit. parseRegistryText turns the text into keys and values, and registryTemplateText does the
 * reverse. applyAsUnit then creates the keys, writes the values, reads them back and runs the
 * caller's last step, in that order. An ApplyRecord collects the old values and the new keys along
 * the way, and rollBack uses it to undo the attempt when a stage fails. Text that does not parse
 * is refused before the registry is touched.
 */
#include "update/registrytemplate.h"

#include "app/failure.h"
#include "platform/registrystore.h"
#include "platform/registrytext.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace {

bool rootFromTextName(const QString &name, RegistryRoot *root)
{
    // Only the full names, spelled exactly; the short forms are not part of the text.
    for (RegistryRoot candidate : {RegistryRoot::ClassesRoot, RegistryRoot::CurrentUser, RegistryRoot::LocalMachine}) {
        if (name == registryRootName(candidate)) {
            *root = candidate;
            return true;
        }
    }
    return false;
}

bool sameKey(const RegistryTemplateKey &a, RegistryRoot root, const QString &subKey)
{
    // Key names in the Windows registry ignore case, so Software\Loom and SOFTWARE\loom count as
    // one key.
    return a.root == root && a.subKey.compare(subKey, Qt::CaseInsensitive) == 0;
}

// A quoted string starting at *position; on success *position is just past
// the closing quote.
bool readQuoted(const QString &line, int *position, QString *text, QString *errorText)
{
    int i = *position;
    // On failure neither *position nor *text is changed.
    if (i >= line.size() || line.at(i) != QLatin1Char('"')) {
        setError(errorText, QStringLiteral("注册表字符串缺少起始引号：%1").arg(line));
        return false;
    }
    QString result;
    for (++i; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('"')) {
            *text = result;
            *position = i + 1;
            return true;
        }
        // A backslash takes the next character with it: n, r and t become control characters, and
        // anything else stands for itself. The text C:\\Loom is read as C:\Loom, and \" does not
        // end the string.
        if (c == QLatin1Char('\\')) {
            // A backslash at the very end has nothing to escape, so the string counts as unclosed.
            if (++i >= line.size())
                break;
            const QChar escaped = line.at(i);
            if (escaped == QLatin1Char('n'))
                result += QLatin1Char('\n');
            else if (escaped == QLatin1Char('r'))
                result += QLatin1Char('\r');
            else if (escaped == QLatin1Char('t'))
                result += QLatin1Char('\t');
            else
                result += escaped;
            continue;
        }
        result += c;
    }
    setError(errorText, QStringLiteral("注册表字符串缺少结束引号：%1").arg(line));
    return false;
}

// One value line of the current key: @="data" or "name"="data".
bool parseValueLine(const QString &line, int lineNumber, QString *name, QString *data, QString *errorText)
{
    int position = 0;
    // @ stands for the key's default value, which is stored under an empty name. Position 2 is the
    // character after "@=", where the opening quote of the data must be.
    if (line.startsWith(QLatin1String("@="))) {
        name->clear();
        position = 2;
    } else {
        if (!readQuoted(line, &position, name, errorText))
            return false;
        // readQuoted stops just past the closing quote: for "Publisher"="X" that is index 11,
        // where the equals sign must stand with no space before it.
        if (position >= line.size() || line.at(position) != QLatin1Char('=')) {
            setError(errorText, QStringLiteral("注册表模板第 %1 行缺少等号。").arg(lineNumber));
            return false;
        }
        ++position;
    }
    // Only quoted strings are accepted as data; a form such as dword:00000001 fails here for want
    // of an opening quote.
    if (!readQuoted(line, &position, data, errorText))
        return false;
    // Spaces may follow the data, but anything else makes the line invalid.
    if (!line.mid(position).trimmed().isEmpty()) {
        setError(errorText, QStringLiteral("注册表模板第 %1 行包含不支持的数据。").arg(lineNumber));
        return false;
    }
    return true;
}

QString keyText(RegistryRoot root, const QString &subKey)
{
    return registryKeyPathText(root, subKey);
}

// What a value held before this attempt wrote it.
struct BackupEntry
{
    RegistryRoot root = RegistryRoot::LocalMachine;
    QString subKey;
    QString name;
    QString data;
    bool existed = false;
    // Type and raw bytes are kept as they were found, so a value that was not a string can be put
    // back unchanged.
    quint32 previousType = RegistryType::None;
    QByteArray previousData;
};

// Everything an attempt changed, so that it can be undone.
struct ApplyRecord
{
    QList<BackupEntry> backups;
    // Includes parent keys that came into being on the way to a listed key.
    QList<RegistryTemplateKey> createdKeys;
};

// Keys from the deepest existing ancestor down to subKey that do not exist yet.
int missingKeys(const RegistryStore &store, RegistryRoot root, const QString &subKey, QStringList *missing)
{
    missing->clear();
    QStringList parts;
    if (!splitRegistrySubKey(subKey, &parts))
        return RegistryError::InvalidParameter;
    // Walks upwards from the full path and stops at the first key that opens. For A\B\C where only
    // A exists, A\B\C and A\B are not found and A opens, which leaves {A\B, A\B\C}, parents first
    // because of prepend.
    for (int depth = parts.size(); depth > 0; --depth) {
        const QString path = parts.mid(0, depth).join(QLatin1Char('\\'));
        const int result = store.openKey(root, path);
        if (result == RegistryError::Success)
            break;
        // Any other error says nothing about whether the key exists, so it is passed on instead of
        // being counted as missing.
        if (result != RegistryError::FileNotFound)
            return result;
        missing->prepend(path);
    }
    return RegistryError::Success;
}

bool createKeys(RegistryStore &store, const RegistryTemplate &registryTemplate, ApplyRecord *record,
                QString *errorText)
{
    for (const RegistryTemplateKey &key : registryTemplate.keys) {
        if (key.subKey.isEmpty())
            continue; // a bare root always exists
        // The missing keys must be found before createKey runs, since afterwards the whole path
        // exists and the new parents could no longer be told apart.
        QStringList missing;
        int result = missingKeys(store, key.root, key.subKey, &missing);
        bool created = false;
        if (result == RegistryError::Success)
            result = store.createKey(key.root, key.subKey, &created);
        if (result != RegistryError::Success) {
            setError(errorText, QStringLiteral("无法创建注册表键 %1（错误码 %2）").arg(keyText(key.root, key.subKey)).arg(result));
            return false;
        }
        // The key was already there, so it must not enter the record: rollBack deletes what is
        // listed in createdKeys.
        if (!created)
            continue;
        // The parents made on the way are new keys of this attempt as well.
        for (const QString &path : qAsConst(missing)) {
            // Each path is recorded once, so that rollBack tries to delete it once.
            const bool known = std::any_of(record->createdKeys.cbegin(), record->createdKeys.cend(),
                                           [&](const RegistryTemplateKey &k) { return sameKey(k, key.root, path); });
            if (!known)
                record->createdKeys.append(RegistryTemplateKey{key.root, path});
        }
    }
    return true;
}

bool writeValues(RegistryStore &store, const RegistryTemplate &registryTemplate, ApplyRecord *record,
                 QString *errorText)
{
    for (const RegistryTemplateValue &value : registryTemplate.values) {
        const QString key = keyText(value.root, value.subKey);
        int result = store.openKey(value.root, value.subKey, true);
        if (result != RegistryError::Success) {
            setError(errorText, QStringLiteral("无法打开注册表键 %1（错误码 %2）").arg(key).arg(result));
            return false;
        }
        BackupEntry backup;
        backup.root = value.root;
        backup.subKey = value.subKey;
        backup.name = value.name;
        backup.data = value.data;
        // The old content is read before it is overwritten. FileNotFound is a normal answer here
        // and means that undoing will delete the value; any other error stops the attempt before
        // this value is touched.
        result = store.queryValue(value.root, value.subKey, value.name, &backup.previousType, &backup.previousData);
        if (result != RegistryError::Success && result != RegistryError::FileNotFound) {
            setError(errorText, QStringLiteral("无法备份注册表值 %1（错误码 %2）").arg(key).arg(result));
            return false;
        }
        backup.existed = result == RegistryError::Success;
        // Recorded before the write, so a value whose write fails is covered by rollBack as well.
        record->backups.append(backup);
        result = store.setString(value.root, value.subKey, value.name, value.data);
        if (result != RegistryError::Success) {
            setError(errorText, QStringLiteral("无法写入注册表值 %1（错误码 %2）").arg(key).arg(result));
            return false;
        }
    }
    return true;
}

// Reads each value back after all of them are written. If a template gives one value two different
// texts, only the last is in the store, and the check of the first fails.
bool verifyValues(const RegistryStore &store, const RegistryTemplate &registryTemplate, QString *errorText)
{
    for (const RegistryTemplateValue &value : registryTemplate.values) {
        const QString key = keyText(value.root, value.subKey);
        int result = store.openKey(value.root, value.subKey);
        if (result != RegistryError::Success) {
            setError(errorText, QStringLiteral("无法校验注册表键 %1（错误码 %2）").arg(key).arg(result));
            return false;
        }
        quint32 type = RegistryType::None;
        QByteArray data;
        result = store.queryValue(value.root, value.subKey, value.name, &type, &data);
        // The type must be a plain string and the text must match exactly. The code in the message
        // belongs to the query, so it shows success when only the type or the text differs.
        if (result != RegistryError::Success || type != RegistryType::Sz || registryDataToString(data) != value.data) {
            setError(errorText, QStringLiteral("注册表写入后校验失败：%1（错误码 %2）").arg(key).arg(result));
            return false;
        }
    }
    return true;
}

// Undoes the attempt; the messages of what could not be undone go to *problems.
void rollBack(RegistryStore &store, const ApplyRecord &record, QStringList *problems)
{
    // Runs backwards so that a value written twice ends at its original. If it held 1 and was set
    // to 2 and then 3, the backups hold 1 and 2, and undoing sets 2 and then 1.
    for (int i = record.backups.size() - 1; i >= 0; --i) {
        const BackupEntry &backup = record.backups.at(i);
        const QString key = keyText(backup.root, backup.subKey);
        int result = store.openKey(backup.root, backup.subKey, true);
        if (result != RegistryError::Success) {
            // A problem is noted and the loop goes on, so one key that cannot be opened does not
            // keep the others from being restored.
            problems->append(QStringLiteral("无法打开 %1（%2）").arg(key).arg(result));
            continue;
        }
        if (backup.existed) {
            result = store.setValue(backup.root, backup.subKey, backup.name, backup.previousType, backup.previousData);
        } else {
            result = store.deleteValue(backup.root, backup.subKey, backup.name);
            // The value may never have been written, since its backup is recorded first; its
            // absence is already the wanted state.
            if (result == RegistryError::FileNotFound)
                result = RegistryError::Success;
        }
        if (result != RegistryError::Success)
            problems->append(QStringLiteral("无法恢复 %1 的值（%2）").arg(key).arg(result));
    }

    QList<RegistryTemplateKey> created = record.createdKeys;
    // More backslashes mean a deeper key, so A\B\C goes before A\B. A parent deleted first would
    // still have its sub-key and be refused. Values are restored before this, while their keys
    // still exist.
    std::stable_sort(created.begin(), created.end(), [](const RegistryTemplateKey &a, const RegistryTemplateKey &b) {
        return a.subKey.count(QLatin1Char('\\')) > b.subKey.count(QLatin1Char('\\'));
    });
    for (const RegistryTemplateKey &key : qAsConst(created)) {
        // As the native call does, a key that has gained sub-keys of someone else's is refused.
        int result = store.deleteKey(key.root, key.subKey, RegistryView::Default, false);
        if (result != RegistryError::Success && result != RegistryError::FileNotFound)
            problems->append(QStringLiteral("无法删除回退键 %1（%2）").arg(keyText(key.root, key.subKey)).arg(result));
    }
}

} // namespace

bool parseRegistryText(const QString &text, RegistryTemplate *result, QString *errorText)
{
    *result = RegistryTemplate();
    const QString header = registryTextHeader();
    const QString trimmed = text.trimmed();
    // The text is trimmed first, so blank lines before the header do no harm.
    if (!trimmed.startsWith(header)) {
        setError(errorText, QStringLiteral("注册表模板头不是 Windows Registry Editor Version 5.00。"));
        return false;
    }

    // A run of line breaks splits once, so CR LF pairs and blank lines yield no empty entries.
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    const QStringList lines = trimmed.split(lineBreaks);
    bool haveKey = false;
    RegistryTemplateKey current;
    for (int index = 0; index < lines.size(); ++index) {
        const int lineNumber = index + 1;
        const QString line = lines.at(index).trimmed();
        if (line.isEmpty() || line == header || line.startsWith(QLatin1Char(';')))
            continue;

        // A heading sets the key for the value lines that follow. In
        // [HKEY_LOCAL_MACHINE\Software\Loom] the part before the first backslash is the root and
        // Software\Loom the sub-key; without a backslash the sub-key is empty and the root itself
        // is meant.
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString path = line.mid(1, line.size() - 2);
            const int slash = path.indexOf(QLatin1Char('\\'));
            const QString rootName = slash < 0 ? path : path.left(slash);
            RegistryRoot root;
            // The name must match a full root name, so a deletion heading such as
            // [-HKEY_CURRENT_USER\X] is refused too.
            if (!rootFromTextName(rootName, &root)) {
                setError(errorText, QStringLiteral("注册表模板包含不支持的根键：%1").arg(rootName));
                return false;
            }
            current = RegistryTemplateKey{root, slash < 0 ? QString() : path.mid(slash + 1)};
            haveKey = true;
            // registryTemplateText writes a heading for every value, so the same key often
            // repeats; it enters the key list once, while current still follows each heading.
            const bool listed = std::any_of(result->keys.cbegin(), result->keys.cend(),
                                            [&](const RegistryTemplateKey &k) { return sameKey(k, root, current.subKey); });
            if (!listed)
                result->keys.append(current);
            continue;
        }

        if (!haveKey) {
            setError(errorText, QStringLiteral("注册表模板第 %1 行的值没有所属键。").arg(lineNumber));
            return false;
        }
        RegistryTemplateValue value;
        value.root = current.root;
        value.subKey = current.subKey;
        if (!parseValueLine(line, lineNumber, &value.name, &value.data, errorText))
            return false;
        result->values.append(value);
    }

    // Both lists must be filled: a text with headings but no values is refused as well.
    if (result->keys.isEmpty() || result->values.isEmpty()) {
        setError(errorText, QStringLiteral("注册表模板没有可导入的键和值。"));
        return false;
    }
    return true;
}

namespace {

// A value line ends at a line break, so breaks inside a string are written
// as the escapes the parser reads back.
QString templateQuotedString(const QString &text)
{
    // Quoting comes first, so the backslashes added for line breaks are not themselves passed
    // through registryQuotedString.
    QString quoted = registryQuotedString(text);
    quoted.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    quoted.replace(QLatin1Char('\r'), QStringLiteral("\\r"));
    return quoted;
}

} // namespace

QString registryTemplateText(const QList<RegistryTemplateValue> &values)
{
    QString text = registryTextHeader() + QLatin1Char('\n');
    for (const RegistryTemplateValue &value : values) {
        // All three strings go into one arg call, which fills the places in a single pass. A
        // literal %1 inside the data, as in an open command, therefore survives; chained calls
        // could replace it.
        text += QStringLiteral("\n[%1]\n%2=%3\n")
                    .arg(keyText(value.root, value.subKey),
                         value.name.isEmpty() ? QStringLiteral("@") : templateQuotedString(value.name),
                         templateQuotedString(value.data));
    }
    return text;
}

namespace {

// The whole unit: keys, values, read-back, then the caller's last step; any
// failure undoes what was written. A failed last step keeps its own message.
bool applyAsUnit(const RegistryTemplate &registryTemplate, const std::function<bool(QString *)> &lastStep,
                 QString *errorText)
{
    // The record starts empty and belongs to this attempt alone, so a failure on the first key
    // leaves nothing to undo.
    RegistryStore store;
    ApplyRecord record;
    QString failure;
    // Each stage runs only if the one before it succeeded, so failure holds the message of the
    // stage that stopped.
    const bool applied = createKeys(store, registryTemplate, &record, &failure)
        && writeValues(store, registryTemplate, &record, &failure) && verifyValues(store, registryTemplate, &failure);
    // Windows programs learn of the change from a setting-change broadcast;
    // nothing here caches registry contents, so there is nobody to tell.
    bool lastStepFailed = false;
    if (applied) {
        // Without a last step, verified values are enough; with one, its success completes the
        // unit and its failure undoes the registry changes.
        if (!lastStep || lastStep(&failure))
            return true;
        lastStepFailed = true;
    }

    QStringList problems;
    rollBack(store, record, &problems);
    // If undoing had problems, they are appended to the original message, whichever stage failed.
    // The note that the old state is restored is added only when undoing had no problems and the
    // last step was not the cause.
    if (!problems.isEmpty())
        setError(errorText, failure + QStringLiteral("；注册表回退失败：") + problems.join(QStringLiteral("；")));
    else if (lastStepFailed)
        setError(errorText, failure);
    else
        setError(errorText, failure + QStringLiteral("；已恢复原注册表状态。"));
    return false;
}

} // namespace

bool applyRegistryTemplate(const RegistryTemplate &registryTemplate, QString *errorText)
{
    // With no last step, the unit ends once the values have been read back.
    return applyAsUnit(registryTemplate, nullptr, errorText);
}

bool applyRegistryText(const QString &text, QString *errorText)
{
    RegistryTemplate registryTemplate;
    if (!parseRegistryText(text, &registryTemplate, errorText))
        return false;
    return applyRegistryTemplate(registryTemplate, errorText);
}

bool applyRegistryTextThen(const QString &text, const std::function<bool(QString *)> &lastStep, QString *errorText)
{
    RegistryTemplate registryTemplate;
    // When the text does not parse, lastStep is not called and the message is the parser's own.
    if (!parseRegistryText(text, &registryTemplate, errorText))
        return false;
    return applyAsUnit(registryTemplate, lastStep, errorText);
}
