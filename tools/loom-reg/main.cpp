// loom-reg: the registry command line over the file-backed registry store.
// Output and messages follow the Windows "reg" command; exit code 0 on
// success, 1 with a one-line message on failure.

#include "platform/fileoperations.h"
#include "platform/registrystore.h"
#include "platform/registrytext.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QStringList>
#include <QTextStream>
#include <QtEndian>

#include <algorithm>
#include <cctype>

namespace {

// The switches and types named here are repeated by hand in the table inside parseOptions and in
// the type list of runAdd, so a new one has to be added in each place.
const char kUsage[] =
    "Usage: loom-reg COMMAND KEY [options]\n"
    "\n"
    "  query  KEY [/v NAME | /ve] [/s]\n"
    "         Lists the values and sub-keys of KEY (/s: the whole tree), or one value.\n"
    "  add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "         Creates KEY and, with /v or /ve, sets a value. TYPE is REG_SZ (default),\n"
    "         REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE or\n"
    "         REG_DWORD_BIG_ENDIAN. Numbers are decimal or 0x hexadecimal; binary data\n"
    "         is hexadecimal digits; REG_MULTI_SZ strings are split at SEPARATOR\n"
    "         (default \\0). An existing value is only replaced with /f.\n"
    "  delete KEY [/v NAME | /ve | /va] /f\n"
    "         Deletes one value, the default value, all values, or the key with its\n"
    "         sub-keys. This tool never asks, so /f is required.\n"
    "  export KEY FILE [/y]\n"
    "         Writes KEY and its sub-keys as \"Windows Registry Editor Version 5.00\"\n"
    "         text (UTF-8, CRLF). An existing FILE is only replaced with /y.\n"
    "  deny   KEY    Sets the deny-write mark: every write to KEY and below fails\n"
    "                with \"Access is denied\" (creates KEY when missing).\n"
    "  allow  KEY    Clears the deny-write mark of KEY.\n"
    "\n"
    "KEY is ROOT\\SubKey with ROOT one of HKLM, HKCU, HKCR, HKEY_LOCAL_MACHINE,\n"
    "HKEY_CURRENT_USER, HKEY_CLASSES_ROOT. Every command accepts /reg:64 (the\n"
    "default view) or /reg:32. The store is the directory $TANDREL_REGISTRY_DIR,\n"
    "else the Norwick/registry folder in the user's data location.\n";

const char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.";
const char kSuccess[] = "The operation completed successfully.";

// Results go through this one stream, so they keep their order in a single buffer and fail can
// flush that buffer before it writes an error.
QTextStream &out()
{
    // Flushed by its destructor at exit.
    static QTextStream stream(stdout);
    // The initialiser of a function-local static runs once, on the first call, so the codec is set
    // before any text is written and is not set again on later calls.
    static const bool utf8 = [] {
        stream.setCodec("UTF-8");
        return true;
    }();
    Q_UNUSED(utf8)
    return stream;
}

// Returns 1 so that a command can end with "return fail(...)" and have that value travel through
// main as the exit code.
int fail(const QString &message)
{
    // Standard output is buffered here; without the flush, text printed earlier could appear after
    // the error when both streams go to the same terminal.
    out().flush();
    QTextStream err(stderr);
    err.setCodec("UTF-8");
    err << message << '\n';
    return 1;
}

// The detail is put in the middle of a sentence, so callers pass it without a closing full stop.
int syntaxError(const QString &detail)
{
    return fail(QStringLiteral("ERROR: Invalid syntax: %1. Type \"loom-reg /?\" for usage.").arg(detail));
}

// The store explains hive trouble in a warning; it becomes part of the one error line.
QString &lastWarning()
{
    // Holds one message only: a later warning replaces an earlier one, and storeError shows the
    // latest.
    static QString text;
    return text;
}

// Installed by main in place of Qt's own handler, so warnings are kept for storeError and not
// printed when they occur. Debug and info messages are dropped, so they cannot push out the
// warning that explains a failure.
void collectMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        lastWarning() = message;
}

// Turns a store result into the error line and exit code 1. The store, root and view serve only to
// name the hive file when no warning was collected.
int storeError(int code, const RegistryStore &store, RegistryRoot root, RegistryView view)
{
    switch (code) {
    case RegistryError::FileNotFound:
        return fail(QLatin1String(kNotFound));
    case RegistryError::AccessDenied:
        return fail(QStringLiteral("ERROR: Access is denied."));
    case RegistryError::InvalidData:
    case RegistryError::CantRead:
    case RegistryError::CantWrite:
        // Both texts go into one arg call, which fills the two places in a single pass, so a "%2"
        // inside a path or warning is not taken for a placeholder. simplified turns line breaks in
        // the warning into spaces, which keeps the error on one line.
        return fail(QStringLiteral("ERROR: %1 (%2)")
                        .arg(registryErrorText(code),
                             lastWarning().isEmpty() ? QDir::toNativeSeparators(store.hiveFilePath(root, view))
                                                     : lastWarning().simplified()));
    default:
        return fail(QStringLiteral("ERROR: %1").arg(registryErrorText(code)));
    }
}

// The end of a command that changes the store: its error, or the success line.
int finish(int result, const RegistryStore &store, RegistryRoot root, RegistryView view)
{
    if (result != RegistryError::Success)
        return storeError(result, store, root, view);
    out() << kSuccess << '\n';
    return 0;
}

// The has... flags tell a switch that was not given from one given with empty text. For example,
// /d "" sets hasData and leaves data empty.
struct Options
{
    // Set by both /v and /ve. With /ve the name stays empty, and an empty name stands for the
    // default value throughout this program.
    bool hasName = false;
    QString name;
    bool allValues = false;
    bool hasType = false;
    QString type;
    bool hasData = false;
    QString data;
    bool hasSeparator = false;
    // Two characters, a backslash and a zero, not a NUL. displayData joins strings with the same
    // two characters.
    QString separator = QStringLiteral("\\0");
    bool recursive = false;
    bool force = false;
    bool overwriteFile = false;
    RegistryView view = RegistryView::Default;
};

// Options of one command; allowed lists the switches it accepts.
bool parseOptions(const QStringList &args, const QString &command, Options *options, QString *error)
{
    // Tells whether the current command takes a switch. The names are listed in lower case and
    // without the leading "/" or "-", the form in which the loop below compares them.
    const auto allowed = [&](const char *option) {
        static const QHash<QString, QStringList> table = {
            {QStringLiteral("query"), {QStringLiteral("v"), QStringLiteral("ve"), QStringLiteral("s")}},
            {QStringLiteral("add"),
             {QStringLiteral("v"), QStringLiteral("ve"), QStringLiteral("t"), QStringLiteral("s"), QStringLiteral("d"),
              QStringLiteral("f")}},
            {QStringLiteral("delete"), {QStringLiteral("v"), QStringLiteral("ve"), QStringLiteral("va"), QStringLiteral("f")}},
            {QStringLiteral("export"), {QStringLiteral("y")}},
        };
        // A command without an entry yields an empty list, so deny and allow accept nothing but
        // the /reg switches.
        return table.value(command).contains(QLatin1String(option));
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString arg = args.at(i);
        // Both "/" and "-" introduce a switch. One of them alone is refused, as no letter follows.
        if (!(arg.startsWith(QLatin1Char('/')) || arg.startsWith(QLatin1Char('-'))) || arg.size() < 2) {
            *error = QStringLiteral("unexpected argument \"%1\"").arg(arg);
            return false;
        }
        // Only the switch itself is lower-cased; the argument that takeNext fetches keeps its
        // case.
        const QString option = arg.mid(1).toLower();
        // The option's argument; *given records that the option was there.
        const auto takeNext = [&](bool *given, QString *target) {
            *given = true;
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("%1 needs a value").arg(arg);
                return false;
            }
            *target = args.at(++i);
            // The index is the loop's own, captured by reference, so the loop goes on after the
            // consumed argument. That argument is taken whatever it looks like: in "/d /f" the
            // text "/f" becomes the data and does not set force.
            return true;
        };
        // Catches /v and /ve in either order, because both set hasName. Other switches may be
        // repeated, and the last one given counts.
        const bool repeated = (option == QLatin1String("v") || option == QLatin1String("ve")) && options->hasName;
        if (repeated) {
            *error = QStringLiteral("more than one value name");
            return false;
        }
        // The two view switches are tested without asking allowed, which is why every command
        // takes them.
        if (option == QLatin1String("reg:64")) {
            options->view = RegistryView::View64;
        } else if (option == QLatin1String("reg:32")) {
            options->view = RegistryView::View32;
        } else if (option == QLatin1String("v") && allowed("v")) {
            if (!takeNext(&options->hasName, &options->name))
                return false;
            // An empty name would silently address the default value, so /v "" is refused and /ve
            // has to be used for that.
            if (options->name.isEmpty()) {
                *error = QStringLiteral("/v needs a name (use /ve for the default value)");
                return false;
            }
        } else if (option == QLatin1String("ve") && allowed("ve")) {
            options->hasName = true;
            options->name.clear();
        } else if (option == QLatin1String("va") && allowed("va")) {
            options->allValues = true;
        } else if (option == QLatin1String("t") && allowed("t")) {
            if (!takeNext(&options->hasType, &options->type))
                return false;
        } else if (option == QLatin1String("d") && allowed("d")) {
            if (!takeNext(&options->hasData, &options->data))
                return false;
        } else if (option == QLatin1String("s") && allowed("s") && command == QLatin1String("add")) {
            // For add, /s takes a separator; for query it is a plain flag. This branch has to stay
            // ahead of the general /s branch, which would otherwise match first and leave the
            // separator behind as an unexpected argument.
            if (!takeNext(&options->hasSeparator, &options->separator))
                return false;
        } else if (option == QLatin1String("s") && allowed("s")) {
            options->recursive = true;
        } else if (option == QLatin1String("f") && allowed("f")) {
            options->force = true;
        } else if (option == QLatin1String("y") && allowed("y")) {
            options->overwriteFile = true;
        } else {
            *error = QStringLiteral("unknown option \"%1\"").arg(arg);
            return false;
        }
    }
    // Checked after the loop so that the order of the switches makes no difference.
    if (options->allValues && options->hasName) {
        *error = QStringLiteral("/va cannot be combined with /v or /ve");
        return false;
    }
    return true;
}

QString hexUpper(const QByteArray &data)
{
    return QString::fromLatin1(data.toHex()).toUpper();
}

// The data column of "reg query".
QString displayData(const RegistryValue &value)
{
    // Number types whose bytes cannot be read as that number break out of the switch and are shown
    // as plain hexadecimal at the end, so damaged data is still visible.
    quint32 dword = 0;
    quint64 qword = 0;
    switch (value.type) {
    case RegistryType::Sz:
    case RegistryType::ExpandSz:
        return registryDataToString(value.data);
    case RegistryType::MultiSz:
        // With the strings "a" and "b" this prints a\0b, which add splits into the same two
        // strings with its default separator.
        return registryDataToMultiString(value.data).join(QStringLiteral("\\0"));
    case RegistryType::Dword:
        if (registryDataToDword(value.data, &dword))
            return QStringLiteral("0x%1").arg(dword, 0, 16);
        break;
    case RegistryType::DwordBigEndian:
        // The conversion reads four bytes, so the size has to be checked first. The bytes 00 00 01
        // 00 give 256, printed as 0x100.
        if (value.data.size() == 4)
            return QStringLiteral("0x%1").arg(qFromBigEndian<quint32>(value.data.constData()), 0, 16);
        break;
    case RegistryType::Qword:
        if (registryDataToQword(value.data, &qword))
            return QStringLiteral("0x%1").arg(qword, 0, 16);
        break;
    default:
        break;
    }
    // Reached by binary and other types and by numbers of the wrong size. A big-endian number of
    // only three bytes, 01 02 03, prints as 010203 without the 0x prefix.
    return hexUpper(value.data);
}

QString valueLine(const RegistryValue &value)
{
    // The default value is stored under an empty name, which would leave the column blank.
    const QString name = value.name.isEmpty() ? QStringLiteral("(Default)") : value.name;
    return QStringLiteral("    %1    %2    %3").arg(name, registryTypeName(value.type), displayData(value));
}

// A key block of "reg query": blank line, full key path, one line a value.
void printKey(RegistryRoot root, const RegistryKeySnapshot &key)
{
    out() << '\n' << registryKeyPathText(root, key.subKey) << '\n';
    for (const RegistryValue &value : key.values)
        out() << valueLine(value) << '\n';
}

// Accepts decimal or 0x-prefixed text from 0 up to max, ignoring spaces around it. The result is
// written only on success.
bool parseNumber(const QString &text, quint64 max, quint64 *value)
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    quint64 number = 0;
    // "0x10" gives 16 and "10" gives 10. Text starting with "+" matches neither branch, so ok
    // stays false and it is refused; a minus sign fails in the unsigned conversion.
    if (trimmed.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        number = trimmed.mid(2).toULongLong(&ok, 16);
    else if (!trimmed.startsWith(QLatin1Char('+')))
        number = trimmed.toULongLong(&ok, 10);
    // Text too large for 64 bits already clears ok; the max test covers narrower types, so
    // 4294967296 is refused when max is 0xffffffff.
    if (!ok || number > max)
        return false;
    *value = number;
    return true;
}

// Turns the /d text into the bytes stored for the type. On failure it fills error and leaves data
// as it was, and runAdd stops before it touches the store.
bool encodeData(quint32 type, const Options &options, QByteArray *data, QString *error)
{
    const QString text = options.data;
    quint64 number = 0;
    switch (type) {
    case RegistryType::Sz:
    case RegistryType::ExpandSz:
        *data = registryStringData(text);
        return true;
    case RegistryType::MultiSz: {
        // An empty separator would make split cut between the characters of the text.
        if (options.separator.isEmpty()) {
            *error = QStringLiteral("the /s separator is empty");
            return false;
        }
        QStringList strings;
        // Splitting empty text would give one empty string, which the next check refuses. Leaving
        // the list empty lets missing data mean a value without strings.
        if (!text.isEmpty())
            strings = text.split(options.separator);
        // In this format an empty string marks the end of the list, so one in the middle would cut
        // off what follows. With the default separator, a\0\0b splits into "a", "" and "b" and is
        // refused, as is a\0 with its trailing separator.
        if (strings.contains(QString())) {
            *error = QStringLiteral("REG_MULTI_SZ data holds an empty string");
            return false;
        }
        *data = strings.isEmpty() ? registryStringData(QString()) : registryMultiStringData(strings);
        return true;
    }
    case RegistryType::Dword:
    case RegistryType::DwordBigEndian:
        // Missing or empty data counts as 0, so "add KEY /v N /t REG_DWORD" stores a zero.
        if (!parseNumber(text.isEmpty() ? QStringLiteral("0") : text, 0xffffffffULL, &number)) {
            *error = QStringLiteral("\"%1\" is not a 32-bit number").arg(text);
            return false;
        }
        *data = registryDwordData(static_cast<quint32>(number));
        // The bytes come in little-endian order and are turned round: 0x12345678 goes from 78 56
        // 34 12 to 12 34 56 78, the order displayData reads back.
        if (type == RegistryType::DwordBigEndian)
            std::reverse(data->begin(), data->end());
        return true;
    case RegistryType::Qword:
        if (!parseNumber(text.isEmpty() ? QStringLiteral("0") : text, ~0ULL, &number)) {
            *error = QStringLiteral("\"%1\" is not a 64-bit number").arg(text);
            return false;
        }
        *data = registryQwordData(number);
        return true;
    // Of the types runAdd lets through, REG_BINARY and REG_NONE arrive here.
    default: {
        const QByteArray hex = text.toLatin1();
        // fromHex skips characters that are not hexadecimal digits, so wrong input has to be
        // caught beforehand. "0A1" fails for its odd length; empty text passes and gives empty
        // data.
        const bool valid = text.size() % 2 == 0
            && std::all_of(text.begin(), text.end(), [](QChar c) { return isxdigit(c.toLatin1()) && c.unicode() < 128; });
        if (!valid) {
            *error = QStringLiteral("\"%1\" is not an even number of hexadecimal digits").arg(text);
            return false;
        }
        *data = QByteArray::fromHex(hex);
        return true;
    }
    }
}

// Reads the key with its whole tree once, even for a single value, and then picks what to print
// from that snapshot.
int runQuery(RegistryStore &store, RegistryRoot root, const QString &subKey, const Options &options)
{
    QList<RegistryKeySnapshot> keys;
    const int result = store.readKeyTree(root, subKey, &keys, options.view);
    if (result != RegistryError::Success)
        return storeError(result, store, root, options.view);
    // Relies on a successful read giving at least one entry, with the requested key itself first.
    const RegistryKeySnapshot &self = keys.first();
    if (options.hasName) {
        for (const RegistryValue &value : self.values) {
            // Value names are compared without regard to case. After /ve the name is empty and
            // matches only the default value.
            if (value.name.compare(options.name, Qt::CaseInsensitive) == 0) {
                out() << '\n' << registryKeyPathText(root, self.subKey) << '\n' << valueLine(value) << "\n\n";
                return 0;
            }
        }
        return fail(QLatin1String(kNotFound));
    }
    if (options.recursive) {
        for (const RegistryKeySnapshot &key : qAsConst(keys))
            printKey(root, key);
        return 0;
    }
    // Without /s, a key that has no values gets no block of its own, whereas the recursive listing
    // prints a block for each key.
    if (!self.values.isEmpty())
        printKey(root, self);
    // Direct sub-keys, from the same read.
    const auto depthOf = [](const QString &path) { return path.isEmpty() ? 0 : path.count(QLatin1Char('\\')) + 1; };
    const int depth = depthOf(self.subKey);
    bool first = true;
    for (const RegistryKeySnapshot &key : qAsConst(keys)) {
        // The list holds only the requested key's tree, so being one level deeper is enough to
        // make a key a direct sub-key.
        if (depthOf(key.subKey) != depth + 1)
            continue;
        // The blank line comes only ahead of the first sub-key, so a key without sub-keys adds no
        // stray line.
        if (first)
            out() << '\n';
        first = false;
        out() << registryKeyPathText(root, key.subKey) << '\n';
    }
    return 0;
}

// Checks the type and encodes the data before createKey, so a mistake in either leaves the store
// without a half-finished key.
int runAdd(RegistryStore &store, RegistryRoot root, const QString &subKey, const Options &options)
{
    quint32 type = RegistryType::Sz;
    if (options.hasType && !registryTypeFromName(options.type, &type))
        return syntaxError(QStringLiteral("unknown type \"%1\"").arg(options.type));
    static const QList<quint32> addable = {RegistryType::None,  RegistryType::Sz,    RegistryType::ExpandSz,
                                           RegistryType::Binary, RegistryType::Dword, RegistryType::DwordBigEndian,
                                           RegistryType::MultiSz, RegistryType::Qword};
    // Knowing a type's name is not enough: encodeData treats types it does not list as hexadecimal
    // bytes, so only the types in this list may go on to it.
    if (!addable.contains(type))
        return syntaxError(QStringLiteral("type %1 cannot be added").arg(options.type));
    // /d or /t without a name also sets a value. The name is then empty, so the default value is
    // meant.
    const bool setsValue = options.hasName || options.hasData || options.hasType;
    QByteArray data;
    QString error;
    if (setsValue && !encodeData(type, options, &data, &error))
        return fail(QStringLiteral("ERROR: Invalid data: %1.").arg(error));

    int result = store.createKey(root, subKey, nullptr, options.view);
    // One exit for two cases: creating the key failed, or only the key was asked for and the work
    // is done.
    if (result != RegistryError::Success || !setsValue)
        return finish(result, store, root, options.view);
    if (!options.force) {
        result = store.queryValue(root, subKey, options.name, nullptr, nullptr, options.view);
        if (result == RegistryError::Success)
            return fail(QStringLiteral("ERROR: The value \"%1\" exists; use /f to overwrite it.")
                            .arg(options.name.isEmpty() ? QStringLiteral("(Default)") : options.name));
        // Not found is the wanted answer here, as the name is then free. Any other result is a
        // real error and must not lead on to the write.
        if (result != RegistryError::FileNotFound)
            return storeError(result, store, root, options.view);
    }
    return finish(store.setValue(root, subKey, options.name, type, data, options.view), store, root, options.view);
}

int runDelete(RegistryStore &store, RegistryRoot root, const QString &subKey, const Options &options)
{
    // Tested before any store call, so leaving out /f changes nothing.
    if (!options.force)
        return syntaxError(QStringLiteral("delete needs /f"));
    // The cases go from the values to the key. The empty sub-key test comes after the value cases,
    // so values directly under a root can be deleted while the root itself cannot.
    int result;
    if (options.allValues)
        result = store.deleteAllValues(root, subKey, options.view);
    else if (options.hasName)
        result = store.deleteValue(root, subKey, options.name, options.view);
    else if (subKey.isEmpty())
        return fail(QStringLiteral("ERROR: A root key cannot be deleted."));
    else
        result = store.deleteKey(root, subKey, options.view);
    return finish(result, store, root, options.view);
}

int runExport(RegistryStore &store, RegistryRoot root, const QString &subKey, const QString &fileName,
              const Options &options)
{
    // Checked before the tree is read, so a refused overwrite costs nothing and leaves the file as
    // it is.
    if (QFileInfo::exists(fileName) && !options.overwriteFile)
        return fail(QStringLiteral("ERROR: The file %1 exists; use /y to overwrite it.").arg(fileName));
    QList<RegistryKeySnapshot> keys;
    const int result = store.readKeyTree(root, subKey, &keys, options.view);
    if (result != RegistryError::Success)
        return storeError(result, store, root, options.view);
    // Looks through the names of the whole tree before the file is written, so one bad name stops
    // the export without leaving a partial file.
    const QString unexportable = registryUnexportableName(keys);
    if (!unexportable.isEmpty())
        return fail(QStringLiteral("ERROR: A name with a line break or \"]\" cannot be exported: %1")
                        .arg(registryQuotedString(unexportable)));
    QString error;
    if (!writeFileAtomically(fileName, registryExportText(keys).toUtf8(), &error))
        return fail(QStringLiteral("ERROR: Cannot write %1: %2").arg(fileName, error));
    out() << kSuccess << '\n';
    return 0;
}

// Serves both deny and allow, which differ only in the flag passed on to the store.
int runMark(RegistryStore &store, RegistryRoot root, const QString &subKey, bool denied, const Options &options)
{
    return finish(store.setWriteDenied(root, subKey, denied, options.view), store, root, options.view);
}

} // namespace

// Takes the command, the key and, for export, the file name off the front of the argument list in
// that order, and parses the rest as switches. The chosen run function then works on the store,
// and its result is the exit code.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Has to come before the store is used, so that its warnings are collected for the error line.
    qInstallMessageHandler(collectMessage);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return fail(QStringLiteral("ERROR: Invalid syntax. Type \"loom-reg /?\" for usage."));
    const QString command = args.takeFirst().toLower();
    if (command == QLatin1String("/?") || command == QLatin1String("-?") || command == QLatin1String("help")
        || command == QLatin1String("--help") || command == QLatin1String("-h")) {
        out() << kUsage;
        return 0;
    }
    static const QStringList commands = {QStringLiteral("query"), QStringLiteral("add"), QStringLiteral("delete"),
                                         QStringLiteral("export"), QStringLiteral("deny"), QStringLiteral("allow")};
    if (!commands.contains(command))
        return syntaxError(QStringLiteral("unknown command \"%1\"").arg(command));
    if (args.isEmpty())
        return syntaxError(QStringLiteral("%1 needs a key").arg(command));

    RegistryRoot root;
    QString subKey;
    const QString keyText = args.takeFirst();
    if (!parseRegistryKeyPath(keyText, &root, &subKey))
        return fail(QStringLiteral("ERROR: Invalid key name \"%1\".").arg(keyText));
    QString fileName;
    if (command == QLatin1String("export")) {
        if (args.isEmpty())
            return syntaxError(QStringLiteral("export needs a file name"));
        // The file name must directly follow the key: in "export KEY /y FILE" the "/y" would be
        // taken as the name and FILE refused as an unexpected argument.
        fileName = args.takeFirst();
    }
    Options options;
    QString error;
    if (!parseOptions(args, command, &options, &error))
        return syntaxError(error);

    // Created only once the key and all switches have been parsed, so a syntax error there ends
    // the program before the store is involved.
    RegistryStore store;
    if (command == QLatin1String("query"))
        return runQuery(store, root, subKey, options);
    if (command == QLatin1String("add"))
        return runAdd(store, root, subKey, options);
    if (command == QLatin1String("delete"))
        return runDelete(store, root, subKey, options);
    if (command == QLatin1String("export"))
        return runExport(store, root, subKey, fileName, options);
    // The check against the command list leaves only deny and allow at this point; a new command
    // needs its own branch above, or it would end up clearing the mark.
    return runMark(store, root, subKey, command == QLatin1String("deny"), options);
}
