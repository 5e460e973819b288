/*
 * Feeds small JSON texts to the manifest parser and compares the result, field by field, with what
 * each row expects. Helpers build a valid application entry, change single members of it and turn
 * the parsed record back into text. The path functions are tested by themselves, then whole
 * documents, then the patch lists of a file. Many rows also fix the order of the checks: a
 * document with two faults has to report the one looked for first. A failed parse must leave the
 * caller's manifest as it was, while a bad patch list costs only the patches and one warning.
 */
#include "sync/updatemanifest.h"
#include "tests/support/logcapture.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Two letters 32 times give 64 hex digits, the length of a SHA-256 digest; kHashB gets there with
// 16 digits 4 times.
const QString kHashA = QStringLiteral("ab").repeated(32);
const QString kHashB = QStringLiteral("0123456789abcdef").repeated(4);

// JSON written with single quotes for readability; @A and @B stand for two digests.
QByteArray json(const QString &text)
{
    QString result = text;
    // Every single quote is replaced, also one inside a value, so test texts cannot contain an
    // apostrophe. Backslashes pass through unchanged: four in the C++ source are two in the JSON
    // and one in the parsed string.
    result.replace(QLatin1Char('\''), QLatin1Char('"'));
    result.replace(QStringLiteral("@A"), kHashA);
    result.replace(QStringLiteral("@B"), kHashB);
    return result.toUtf8();
}

QJsonObject object(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json(text), &error);
    // Stops the whole run, so that a slip in the test data is not taken for a document the parser
    // rightly refuses.
    if (!document.isObject())
        qFatal("bad test JSON: %s in %s", qPrintable(error.errorString()), qPrintable(text));
    return document.object();
}

// A valid application entry with the given members replaced; a null value removes a member.
QJsonObject entryObject(const QString &overrides = QString())
{
    // All later rows start from this entry: one file, a pool address and no version member. A row
    // therefore differs from a valid document only in what it overrides.
    QJsonObject entry = object(QStringLiteral(
        "{'manifestVersion':1,'releaseId':7,'downURL':'https://pool.example/p/',"
        "'files':[{'path':'a.txt','size':3,'sha256':'@A'}]}"));
    if (!overrides.isEmpty()) {
        const QJsonObject changes = object(overrides);
        for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
            // Only a null at the top level removes a member. A null deeper down, such as a file's
            // size, is kept and reaches the parser as null.
            if (it.value().isNull())
                entry.remove(it.key());
            else
                entry.insert(it.key(), it.value());
        }
    }
    return entry;
}

// The text already has double quotes and full digests, so it can be put inside another
// single-quoted text and go through json() again without a change.
QString entryText(const QString &overrides = QString())
{
    return QString::fromUtf8(QJsonDocument(entryObject(overrides)).toJson(QJsonDocument::Compact));
}

QByteArray entry(const QString &overrides = QString())
{
    return entryText(overrides).toUtf8();
}

// An entry told apart from others by its declared version.
QString app(const QString &version)
{
    return entryText(QStringLiteral("{'LatestVersion':'%1'}").arg(version));
}

QByteArray apps(const QString &members)
{
    return json(QStringLiteral("{'apps':{%1}}").arg(members));
}

// Turns the record into named texts, so that rows can name just the fields they care about and a
// whole record can be compared before and after a call. The patches in fileDeltas are not
// included; deltas() checks them itself.
QMap<QString, QString> describe(const UpdateManifest &m)
{
    QStringList files;
    for (const ManifestFileEntry &f : m.files)
        files << QStringLiteral("%1:%2:%3").arg(f.path).arg(f.size).arg(QString::fromLatin1(f.sha256.toHex()));
    return {
        {QStringLiteral("version"), m.version},
        {QStringLiteral("declared"), m.declaredVersion},
        {QStringLiteral("base"), m.downloadBaseUrl},
        {QStringLiteral("manifestVersion"), QString::number(m.manifestVersion)},
        {QStringLiteral("releaseId"), QString::number(m.releaseId)},
        {QStringLiteral("files"), files.join(QLatin1Char(','))},
        {QStringLiteral("emptyDirs"), m.emptyDirs.join(QLatin1Char('|'))},
        {QStringLiteral("managedRoots"), m.managedRoots.join(QLatin1Char('|'))},
        {QStringLiteral("preserve"), m.preserve.join(QLatin1Char('|'))},
    };
}

// Fills in the digest marks as json() does, so that rows can write expected values in the same
// short form as their input.
QStringList expect(std::initializer_list<const char *> items)
{
    QStringList result;
    for (const char *item : items)
        result << QString::fromUtf8(item).replace(QStringLiteral("@A"), kHashA).replace(QStringLiteral("@B"), kHashB);
    return result;
}

} // namespace

// Qt Test pairs a slot whose name ends in _data with the slot of the same name and runs the latter
// once for each row.
class UpdateManifestTest : public QObject
{
    Q_OBJECT

private slots:
    void normalizeAndSafety_data();
    void normalizeAndSafety();
    void parse_data();
    void parse();
    void validatePathListLeavesListOnFailure();
    void deltas_data();
    void deltas();
};

// The last column judges the normalised text, not the input. Normalising never reports an error: a
// path that cannot be used comes out in a form that the safety check then refuses.
void UpdateManifestTest::normalizeAndSafety_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("normalized");
    QTest::addColumn<bool>("safe");

    QTest::newRow("dots and repeated slashes") << " a/./b//c.txt " << "a/b/c.txt" << true;
    QTest::newRow("backslashes, case kept") << "Dir\\Sub\\X.Bin\\" << "Dir/Sub/X.Bin" << true;
    // The parent step removes the b before it, which leaves a/c.
    QTest::newRow("inner parent cancels") << "a/b/../c" << "a/c" << true;
    // A lone dot is dropped and leaves an empty path, which does not count as safe.
    QTest::newRow("dot only") << "." << "" << false;
    QTest::newRow("blank") << "   " << "" << false;
    QTest::newRow("parent") << ".." << ".." << false;
    // The first parent step cancels a; the second has nothing left to cancel and stays in front,
    // where the safety check finds it.
    QTest::newRow("escapes through parent") << "a/../../x" << "../x" << false;
    QTest::newRow("backslash parent") << "..\\x" << "../x" << false;
    QTest::newRow("rooted") << "/etc/passwd" << "/etc/passwd" << false;
    // The two leading backslashes become a single slash. The path must still look rooted after
    // that, or a network path would pass as a relative one.
    QTest::newRow("rooted backslash") << "\\\\server\\share" << "/server/share" << false;
    QTest::newRow("drive") << "C:\\Windows" << "C:/Windows" << false;
    QTest::newRow("stream colon") << "file.txt:stream" << "file.txt:stream" << false;
    // Only a segment that is exactly two dots means the parent; dots at the start or in the middle
    // of a longer name are ordinary characters.
    QTest::newRow("dots in a name are fine") << "a/..b/c..d" << "a/..b/c..d" << true;
    // Names Windows would change or read as something else.
    QTest::newRow("dots at a name's end") << "a/c.." << "a/c.." << false;
    QTest::newRow("blank at a folder's end") << "a /c" << "a /c" << false;
    QTest::newRow("device") << "bin/nul.dll" << "bin/nul.dll" << false;
    QTest::newRow("wildcard") << "bin/*.dll" << "bin/*.dll" << false;
    // Joined from pieces because a plain C string given to the row would end at the NUL, and the
    // test would see only dir/a.
    const QString withNul = QStringLiteral("dir/a") + QChar(0) + QStringLiteral("b.txt");
    QTest::newRow("NUL in a name") << withNul << withNul << false;
    // The limit holds for a single name, not for the path: with the folder in front this text has
    // 257 characters and is still accepted.
    const QString longest = QStringLiteral("d/") + QString(255, QLatin1Char('n'));
    QTest::newRow("name of 255 bytes") << longest << longest << true;
    QTest::newRow("name of 256 bytes") << longest + QLatin1Char('n') << longest + QLatin1Char('n') << false;
    // Each of these characters takes three bytes in UTF-8, so 86 of them make 258. The name is
    // short when counted in characters, which shows that the limit of 255 counts bytes.
    const QString wide = QString(86, QChar(0x6587)) + QStringLiteral("/x"); // 258 bytes in UTF-8
    QTest::newRow("name of 86 CJK characters") << wide << wide << false;
}

void UpdateManifestTest::normalizeAndSafety()
{
    QFETCH(QString, input);
    QFETCH(QString, normalized);
    QFETCH(bool, safe);
    const QString result = normalizeRelativePath(input);
    QCOMPARE(result, normalized);
    // The check gets the normalised text, the same order of calls that a user of the two functions
    // has to keep.
    QCOMPARE(isSafeRelativePath(result), safe);
}

void UpdateManifestTest::parse_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("appName");
    QTest::addColumn<QString>("error");      // empty: parsing succeeds
    QTest::addColumn<QStringList>("expect"); // "field=value" of the parsed record

    // An empty error text marks a row that must parse. Rows that must fail pass an empty list of
    // fields, which parse() does not look at.
    const QString none;
    const QStringList nothing;

    // --- Choosing the application entry
    QTest::newRow("root json array") << QByteArray("[1,2]") << "TandrelLoom"
                                     << "服务器返回内容不是 JSON 对象。" << nothing;
    // No bytes give a null JSON document, which has to be refused with the same message as a root
    // that is an array.
    QTest::newRow("empty document") << QByteArray() << "TandrelLoom" << "服务器返回内容不是 JSON 对象。" << nothing;
    {
        // Both places hold a valid entry and differ only in their version, so the version shows
        // which one was used.
        QJsonObject root = entryObject(QStringLiteral("{'LatestVersion':'root'}"));
        root.insert(QStringLiteral("apps"), object(QStringLiteral("{'TandrelLoom':%1}").arg(app(QStringLiteral("app")))));
        QTest::newRow("root with files wins over apps")
            << QJsonDocument(root).toJson() << "TandrelLoom" << none << expect({"version=root"});
    }
    // The mere presence of files makes the root the entry, whatever its type. The parser then
    // stops at the missing array and does not go on to the valid entry under apps.
    QTest::newRow("root files of any type still select the root")
        << json(QStringLiteral("{'files':'x','apps':{'Loom':%1}}").arg(app(QStringLiteral("1"))))
        << "Loom" << "更新清单缺少 files 数组。" << nothing;
    // Both names are the same once case and blanks are ignored. QJsonObject sorts its keys, so
    // BetaTool comes first and would be taken if the exact name were not tried before the loose
    // comparison.
    QTest::newRow("exact name before letters-and-digits key")
        << apps(QStringLiteral("'BetaTool':%1,'beta tool':%2").arg(app(QStringLiteral("key")), app(QStringLiteral("exact"))))
        << "beta tool" << none << expect({"version=exact"});
    // The loose comparison drops the blank and ignores case, so Beta Tool answers to betatool.
    QTest::newRow("letters-and-digits key")
        << apps(QStringLiteral("'Alpha':%1,'Beta Tool':%2").arg(app(QStringLiteral("alpha")), app(QStringLiteral("beta"))))
        << "betatool" << none << expect({"version=beta", "declared=beta"});
    // First means first in sorted order, not as written: AAA is passed over because it holds a
    // string, and Alpha comes before Beta Tool.
    QTest::newRow("empty name takes first object key")
        << apps(QStringLiteral("'Beta Tool':%1,'Alpha':%2,'AAA':'not an object'")
                    .arg(app(QStringLiteral("beta")), app(QStringLiteral("alpha"))))
        << "" << none << expect({"version=alpha"});
    // An exact name counts only if it holds an object; otherwise the search goes on with the loose
    // comparison.
    QTest::newRow("exact name holding no object falls back to key")
        << apps(QStringLiteral("'Loom':3,'LOOM':%1").arg(app(QStringLiteral("upper"))))
        << "Loom" << none << expect({"version=upper"});
    QTest::newRow("name not in apps")
        << apps(QStringLiteral("'Alpha':%1").arg(app(QStringLiteral("a")))) << "Gamma Ray"
        << "更新清单中找不到软件：Gamma Ray" << nothing;
    // Without its punctuation the name is empty, so it is treated like no name at all and Beta,
    // the first in sorted order, is taken.
    QTest::newRow("name of punctuation only takes first object")
        << apps(QStringLiteral("'Zed':%1,'Beta':%2").arg(app(QStringLiteral("z")), app(QStringLiteral("b"))))
        << "--" << none << expect({"version=b"});
    // An empty apps object is no dead end: the root's own members are then searched as if they
    // were the list of applications.
    QTest::newRow("empty apps uses root members")
        << json(QStringLiteral("{'apps':{},'Alpha':%1}").arg(app(QStringLiteral("alpha"))))
        << "alpha" << none << expect({"version=alpha"});
    QTest::newRow("non-object apps uses root members")
        << json(QStringLiteral("{'apps':[%1],'Loom':%2}").arg(app(QStringLiteral("inarray")), app(QStringLiteral("loom"))))
        << "" << none << expect({"version=loom"});
    QTest::newRow("non-object apps, root member by key")
        << json(QStringLiteral("{'apps':'x','Loom':%1}").arg(app(QStringLiteral("loom"))))
        << "loom" << none << expect({"version=loom"});

    // --- Versions
    QTest::newRow("no version member: release number")
        << entry() << "x" << none
        << expect({"version=7", "declared=", "releaseId=7", "manifestVersion=1", "base=https://pool.example/p/",
                   "files=a.txt:3:@A", "emptyDirs=", "managedRoots=", "preserve=.update/**"});
    // The order is the parser's own, not that of the document, where sorting would put
    // CurrentVersion first and give 4. The blank text and the number are passed over, and the
    // chosen text is trimmed.
    QTest::newRow("first non-blank string version in member order")
        << entry(QStringLiteral("{'LatestVersion':'  ','latestVersion':5,'ServerVersion':' 2.1 ',"
                                "'serverVersion':'3','CurrentVersion':'4'}"))
        << "x" << none << expect({"version=2.1", "declared=2.1"});
    QTest::newRow("current version last")
        << entry(QStringLiteral("{'currentVersion':'9.9'}")) << "x" << none << expect({"version=9.9"});

    // --- releaseId and manifestVersion
    const QString badRelease = QStringLiteral("完整文件清单缺少有效的整数 releaseId。");
    const QString badManifestVersion = QStringLiteral("完整文件清单缺少有效的 manifestVersion。");
    QTest::newRow("releaseId as string") << entry(QStringLiteral("{'releaseId':'7'}")) << "x" << badRelease << nothing;
    // JSON has a single number type, so 12.0 is the whole number 12 and is accepted, while the
    // text '7' above is not.
    QTest::newRow("releaseId 12.0") << entry(QStringLiteral("{'releaseId':12.0}")) << "x" << none
                                    << expect({"releaseId=12", "version=12"});
    // From 2^53 on a double can no longer tell neighbouring whole numbers apart: 2^53+1 is read as
    // 2^53. The greatest number accepted is therefore 2^53-1, which the next row uses.
    QTest::newRow("releaseId 2^53") << entry(QStringLiteral("{'releaseId':9007199254740992}")) << "x" << badRelease << nothing;
    QTest::newRow("releaseId 2^53-1") << entry(QStringLiteral("{'releaseId':9007199254740991}")) << "x" << none
                                      << expect({"releaseId=9007199254740991", "version=9007199254740991"});
    QTest::newRow("releaseId fractional") << entry(QStringLiteral("{'releaseId':12.5}")) << "x" << badRelease << nothing;
    QTest::newRow("releaseId zero") << entry(QStringLiteral("{'releaseId':0}")) << "x" << badRelease << nothing;
    QTest::newRow("releaseId missing") << entry(QStringLiteral("{'releaseId':null}")) << "x" << badRelease << nothing;
    // Both members are bad here, so the message shows which check runs first. The other rows named
    // after an order of checks work the same way.
    QTest::newRow("files checked before releaseId")
        << entry(QStringLiteral("{'releaseId':null,'files':{}}")) << "x" << "更新清单缺少 files 数组。" << nothing;
    QTest::newRow("releaseId checked before manifestVersion")
        << entry(QStringLiteral("{'releaseId':-3,'manifestVersion':0}")) << "x" << badRelease << nothing;
    QTest::newRow("manifestVersion missing")
        << entry(QStringLiteral("{'manifestVersion':null}")) << "x" << badManifestVersion << nothing;
    QTest::newRow("manifestVersion fractional")
        << entry(QStringLiteral("{'manifestVersion':1.5}")) << "x" << badManifestVersion << nothing;
    QTest::newRow("manifestVersion as string")
        << entry(QStringLiteral("{'manifestVersion':'2'}")) << "x" << badManifestVersion << nothing;
    // This is 2^32+1. Cut down to 32 bits it would become 1, a valid version, so the range has to
    // be checked before the number is narrowed.
    QTest::newRow("manifestVersion beyond int")
        << entry(QStringLiteral("{'manifestVersion':4294967297}")) << "x" << badManifestVersion << nothing;
    QTest::newRow("manifestVersion 3") << entry(QStringLiteral("{'manifestVersion':3.0}")) << "x" << none
                                       << expect({"manifestVersion=3"});
    QTest::newRow("manifestVersion checked before files")
        << entry(QStringLiteral("{'manifestVersion':0,'files':[7]}")) << "x" << badManifestVersion << nothing;

    // --- Files
    const auto files = [](const QString &items) { return entry(QStringLiteral("{'files':[%1]}").arg(items)); };
    // A release without files is valid; only a missing array or one of another type is an error.
    QTest::newRow("empty files list") << files(QString()) << "x" << none << expect({"files="});
    // The good first entry does not save the list: one bad element refuses the whole manifest.
    QTest::newRow("non-object file") << files(QStringLiteral("{'path':'a','size':1,'sha256':'@A'},5")) << "x"
                                     << "files 中存在非对象条目。" << nothing;
    // The expected order z before dir shows that the files are not sorted. The second size is the
    // largest whole number that is accepted.
    QTest::newRow("paths normalised, order kept")
        << files(QStringLiteral("{'path':' z/./b//C.txt ','size':0,'sha256':'@A'},"
                                "{'path':'dir\\\\sub\\\\x.bin','size':9007199254740991,'sha256':'@B'}"))
        << "x" << none << expect({"files=z/b/C.txt:0:@A,dir/sub/x.bin:9007199254740991:@B"});
    // kHashB is used because it has letters whose case can change. Blanks and tabs around the
    // digest are cut off, and describe() writes the digits back in lower case.
    QTest::newRow("upper-case digest with blanks")
        << files(QStringLiteral("{'path':'a','size':1,'sha256':'  %1 \\t'}").arg(kHashB.toUpper()))
        << "x" << none << expect({"files=a:1:@B"});
    // The protected name has to end at a slash or at the end of the path; comparing only the
    // beginning would refuse this file as well.
    QTest::newRow("folder name starting like the protected one is allowed")
        << files(QStringLiteral("{'path':'.updater/x','size':1,'sha256':'@A'}")) << "x" << none
        << expect({"files=.updater/x:1:@A"});

    // The message quotes the path after normalising, so a row that gives ..\x has to expect ../x.
    // The file template below is valid apart from its path.
    const QString badPath = QStringLiteral("files 包含非法或受保护路径：%1");
    const QString file = QStringLiteral("{'path':'%1','size':1,'sha256':'@A'}");
    QTest::newRow("parent with backslash") << files(file.arg(QStringLiteral("..\\\\x"))) << "x"
                                           << badPath.arg(QStringLiteral("../x")) << nothing;
    QTest::newRow("escaping after collapse") << files(file.arg(QStringLiteral("a/../../x"))) << "x"
                                             << badPath.arg(QStringLiteral("../x")) << nothing;
    QTest::newRow("rooted") << files(file.arg(QStringLiteral("/etc/passwd"))) << "x"
                            << badPath.arg(QStringLiteral("/etc/passwd")) << nothing;
    QTest::newRow("drive") << files(file.arg(QStringLiteral("C:/x.dll"))) << "x"
                           << badPath.arg(QStringLiteral("C:/x.dll")) << nothing;
    // The path normalises to nothing, so the message ends after the colon. A missing path and one
    // that is not a string, in the next two rows, give the same result.
    QTest::newRow("dot path") << files(file.arg(QStringLiteral("./"))) << "x" << badPath.arg(QString()) << nothing;
    QTest::newRow("path missing") << files(QStringLiteral("{'size':1,'sha256':'@A'}")) << "x" << badPath.arg(QString())
                                  << nothing;
    QTest::newRow("path not a string") << files(QStringLiteral("{'path':3,'size':1,'sha256':'@A'}")) << "x"
                                       << badPath.arg(QString()) << nothing;
    QTest::newRow("protected, other case") << files(file.arg(QStringLiteral(".Update/cache.bin"))) << "x"
                                           << badPath.arg(QStringLiteral(".Update/cache.bin")) << nothing;
    // Every commit deletes the rollback folders at the top of the installation.
    QTest::newRow("rollback folder name at the top")
        << files(file.arg(QStringLiteral(".incremental_update_rollback_x/a.bin"))) << "x"
        << badPath.arg(QStringLiteral(".incremental_update_rollback_x/a.bin")) << nothing;
    QTest::newRow("rollback folder name, other case")
        << files(file.arg(QStringLiteral(".Incremental_Update_Rollback_1"))) << "x"
        << badPath.arg(QStringLiteral(".Incremental_Update_Rollback_1")) << nothing;
    // Normalising removes the slash at the end, so the text that gets compared is exactly the
    // protected name.
    QTest::newRow("protected folder itself") << files(file.arg(QStringLiteral(".update/"))) << "x"
                                             << badPath.arg(QStringLiteral(".update")) << nothing;
    // Only the exact name is the folder itself; below it any letter case is protected.
    QTest::newRow("folder name in upper case is an ordinary file")
        << files(file.arg(QStringLiteral(".UPDATE"))) << "x" << none << expect({"files=.UPDATE:1:@A"});
    QTest::newRow("below the folder in upper case")
        << files(file.arg(QStringLiteral(".UPDATE/x"))) << "x" << badPath.arg(QStringLiteral(".UPDATE/x")) << nothing;
    QTest::newRow("path checked before size")
        << files(QStringLiteral("{'path':'../x','size':-1,'sha256':''}")) << "x" << badPath.arg(QStringLiteral("../x"))
        << nothing;

    const QString badSize = QStringLiteral("files 中的 size 无效：%1");
    // The path is written with a dot segment on purpose: the message has to name d/f, the
    // normalised form.
    const QString sized = QStringLiteral("{'path':'d/./f','size':%1,'sha256':'@A'}");
    QTest::newRow("size as string") << files(sized.arg(QStringLiteral("'3'"))) << "x" << badSize.arg(QStringLiteral("d/f"))
                                    << nothing;
    QTest::newRow("size negative") << files(sized.arg(-1)) << "x" << badSize.arg(QStringLiteral("d/f")) << nothing;
    QTest::newRow("size fractional") << files(sized.arg(1.5)) << "x" << badSize.arg(QStringLiteral("d/f")) << nothing;
    // Sizes have the same upper limit as releaseId, for the same reason.
    QTest::newRow("size 2^53") << files(sized.arg(QStringLiteral("9007199254740992"))) << "x"
                               << badSize.arg(QStringLiteral("d/f")) << nothing;
    QTest::newRow("size missing") << files(QStringLiteral("{'path':'f','sha256':'@A'}")) << "x"
                                  << badSize.arg(QStringLiteral("f")) << nothing;
    QTest::newRow("size checked before digest")
        << files(QStringLiteral("{'path':'f','size':null,'sha256':'zz'}")) << "x" << badSize.arg(QStringLiteral("f"))
        << nothing;

    const QString badDigest = QStringLiteral("files 中的 SHA-256 无效：%1");
    // The value goes in without quotes of its own, so each row adds them to its digest.
    const QString hashed = QStringLiteral("{'path':'f','size':1,'sha256':%1}");
    QTest::newRow("digest too short") << files(hashed.arg(QStringLiteral("'%1'").arg(kHashA.left(63)))) << "x"
                                      << badDigest.arg(QStringLiteral("f")) << nothing;
    QTest::newRow("digest too long") << files(hashed.arg(QStringLiteral("'%1a'").arg(kHashA))) << "x"
                                     << badDigest.arg(QStringLiteral("f")) << nothing;
    // The length is right here, 63 digits and a g, so only a check of the characters themselves
    // can refuse it.
    QTest::newRow("digest not hex") << files(hashed.arg(QStringLiteral("'%1g'").arg(kHashA.left(63)))) << "x"
                                    << badDigest.arg(QStringLiteral("f")) << nothing;
    // All 64 digits are there with a blank between the halves. QByteArray::fromHex skips
    // characters that are not hex digits and would still give 32 bytes, so the text has to be
    // checked and not just the decoded length.
    QTest::newRow("digest with inner blank")
        << files(hashed.arg(QStringLiteral("'%1 %2'").arg(kHashA.left(32), kHashA.mid(32)))) << "x"
        << badDigest.arg(QStringLiteral("f")) << nothing;
    QTest::newRow("digest missing") << files(QStringLiteral("{'path':'f','size':1}")) << "x"
                                    << badDigest.arg(QStringLiteral("f")) << nothing;

    const QString duplicate = QStringLiteral("files 包含重复路径：%1");
    // Paths that differ only in case name the same file on Windows. The message quotes the second
    // of the two, in its own spelling.
    QTest::newRow("duplicate by case")
        << files(file.arg(QStringLiteral("A.txt")) + QLatin1Char(',') + file.arg(QStringLiteral("a.txt"))) << "x"
        << duplicate.arg(QStringLiteral("a.txt")) << nothing;
    // The JSON holds x\.\a.TXT, which becomes x/a.TXT and then differs from the first path only in
    // case. Duplicates must therefore be looked for after normalising.
    QTest::newRow("duplicate after normalising")
        << files(file.arg(QStringLiteral("x/A.txt")) + QLatin1Char(',') + file.arg(QStringLiteral("x\\\\.\\\\a.TXT")))
        << "x" << duplicate.arg(QStringLiteral("x/a.TXT")) << nothing;
    const QString fileAndFolder = QStringLiteral("files 中的路径既是文件又是文件夹：%1");
    // The clash is two levels deep and b stands between the two paths, so comparing only direct
    // parents or neighbours in the list would miss it.
    QTest::newRow("a file is the folder of another")
        << files(file.arg(QStringLiteral("a")) + QLatin1Char(',') + file.arg(QStringLiteral("b")) + QLatin1Char(',')
                 + file.arg(QStringLiteral("a/c/d")))
        << "x" << fileAndFolder.arg(QStringLiteral("a/c/d")) << nothing;
    // The shorter path comes last and in another case. The check thus cannot rely on having met
    // the folder's name before, and the message still names the file inside the folder.
    QTest::newRow("a file is the folder of another, by case, listed later")
        << files(file.arg(QStringLiteral("Dir/Sub/x")) + QLatin1Char(',') + file.arg(QStringLiteral("dir/sub")))
        << "x" << fileAndFolder.arg(QStringLiteral("Dir/Sub/x")) << nothing;
    // The text a/b lies below a, which is not listed as a file; ab only starts with the same
    // letter.
    QTest::newRow("names sharing a beginning are no folder")
        << files(file.arg(QStringLiteral("ab")) + QLatin1Char(',') + file.arg(QStringLiteral("a/b"))) << "x" << none
        << expect({"files=ab:1:@A,a/b:1:@A"});

    // --- Path lists
    QTest::newRow("preserve as a single string")
        << entry(QStringLiteral("{'preserve':'  logs/**  '}")) << "x" << none << expect({"preserve=logs/**|.update/**"});
    QTest::newRow("preserve already protects the folder")
        << entry(QStringLiteral("{'preserve':['.UPDATE/**','cfg\\\\*.ini']}")) << "x" << none
        << expect({"preserve=.UPDATE/**|cfg/*.ini"});
    QTest::newRow("pattern kept as written, repeats dropped")
        << entry(QStringLiteral("{'preserve':['logs/./**','Logs/**','user.cfg']}")) << "x" << none
        << expect({"preserve=logs/./**|user.cfg|.update/**"});
    // The first spelling of a repeated path wins, so A/B is dropped after a/b. The number and the
    // blank text are skipped without an error, and a single string counts as a list of one.
    QTest::newRow("plain lists normalised, repeats dropped, blanks skipped")
        << entry(QStringLiteral("{'emptyDirs':['a/./b/','A/B',' c\\\\d ',5,'  '],'managedRoots':'plugins\\\\'}"))
        << "x" << none << expect({"emptyDirs=a/b|c/d", "managedRoots=plugins"});
    // An object or a number in place of a list is taken as an empty list, which is milder than the
    // treatment of files.
    QTest::newRow("list of other type contributes nothing")
        << entry(QStringLiteral("{'emptyDirs':{'a':'b'},'managedRoots':7}")) << "x" << none
        << expect({"emptyDirs=", "managedRoots="});
    // The message shows the entry with its dot segments still in place, unlike the one for files,
    // which would show ../up. Backslashes are already turned here, as the drive row below shows.
    QTest::newRow("emptyDirs escaping")
        << entry(QStringLiteral("{'emptyDirs':['ok','a/../../up']}")) << "x" << "emptyDirs 包含非法路径：a/../../up"
        << nothing;
    QTest::newRow("emptyDirs dot") << entry(QStringLiteral("{'emptyDirs':['.']}")) << "x" << "emptyDirs 包含非法路径：."
                                   << nothing;
    QTest::newRow("managedRoots drive")
        << entry(QStringLiteral("{'managedRoots':['C:\\\\Tools']}")) << "x" << "managedRoots 包含非法路径：C:/Tools"
        << nothing;
    QTest::newRow("device file") << files(file.arg(QStringLiteral("bin/CON.log"))) << "x"
                                 << badPath.arg(QStringLiteral("bin/CON.log")) << nothing;
    QTest::newRow("emptyDirs with a trailing dot")
        << entry(QStringLiteral("{'emptyDirs':['data.']}")) << "x" << "emptyDirs 包含非法路径：data." << nothing;
    QTest::newRow("preserve rooted") << entry(QStringLiteral("{'preserve':['/abs/**']}")) << "x"
                                     << "preserve 包含非法路径：/abs/**" << nothing;
    QTest::newRow("preserve parent inside")
        << entry(QStringLiteral("{'preserve':['a/../b/**']}")) << "x" << "preserve 包含非法路径：a/../b/**" << nothing;
    QTest::newRow("emptyDirs before managedRoots")
        << entry(QStringLiteral("{'emptyDirs':['../e'],'managedRoots':['../m']}")) << "x" << "emptyDirs 包含非法路径：../e"
        << nothing;
    QTest::newRow("files before lists")
        << entry(QStringLiteral("{'emptyDirs':['../e'],'files':[{'path':'../f','size':1,'sha256':'@A'}]}")) << "x"
        << badPath.arg(QStringLiteral("../f")) << nothing;

    // --- File pool address
    const QString noPool = QStringLiteral("更新清单缺少 downURL/DownloaderURL 文件池地址。");
    QTest::newRow("no pool address") << entry(QStringLiteral("{'downURL':null}")) << "x" << noPool << nothing;
    QTest::newRow("lists before pool address")
        << entry(QStringLiteral("{'downURL':null,'preserve':['../p']}")) << "x" << "preserve 包含非法路径：../p" << nothing;
    // The address members follow the same rule as the versions: blank texts and values that are
    // not strings are passed over, and the one taken is trimmed.
    QTest::newRow("later base member, trimmed")
        << entry(QStringLiteral("{'downURL':'  ','downUrl':7,'baseUrl':' https://b.example/pool/ '}")) << "x" << none
        << expect({"base=https://b.example/pool/"});
    // The entry still has its own downURL, so three addresses compete and the expected one is that
    // of the base entry.
    QTest::newRow("pool member wins over downloader")
        << entry(QStringLiteral("{'downloadBaseURL':'https://a.example/','DownloaderURL':'https://d.example/pool/'}"))
        << "x" << none << expect({"base=https://pool.example/p/"});
    // A downloader address serves as the pool only if its path does not name a package file. Here
    // it does, in upper case, and no other address is left.
    QTest::newRow("downloader address naming tool.EXE")
        << entry(QStringLiteral("{'downURL':null,'DownloaderURL':'https://d.example/dl/tool.EXE'}")) << "x" << noPool
        << nothing;
    // The dot is written as %2E, so the ending shows only once the path is decoded: pack.Zip.
    QTest::newRow("downloader address naming an encoded zip")
        << entry(QStringLiteral("{'downURL':null,'downloaderUrl':'https://d.example/dl/pack%2EZip'}")) << "x" << noPool
        << nothing;
    QTest::newRow("downloader address ending in a folder")
        << entry(QStringLiteral("{'downURL':null,'DownloaderURL':'https://d.example/pool/'}")) << "x" << none
        << expect({"base=https://d.example/pool/"});
    // --- Version texts from the server
    {
        // Builds the document from objects instead of single-quoted text, so that Qt escapes the
        // control characters and the values reach the parser exactly as given.
        const auto withVersion = [](const QString &key, const QString &version) {
            QJsonObject root = entryObject();
            root.insert(key, version);
            return QJsonDocument(root).toJson();
        };
        // The limit is inclusive: 64 characters pass and the 65 of the next row do not.
        QTest::newRow("version of 64 characters") << withVersion(QStringLiteral("LatestVersion"), QString(64, 'v'))
                                                  << "x" << none << QStringList{QStringLiteral("declared=") + QString(64, 'v')};
        QTest::newRow("version of 65 characters")
            << withVersion(QStringLiteral("LatestVersion"), QString(65, 'v')) << "x"
            << "服务器提供的 LatestVersion 过长（超过 64 个字符）。" << nothing;
        // Over 20 million characters. The message names only the member and the limit, so the long
        // text does not end up in it.
        QTest::newRow("huge version") << withVersion(QStringLiteral("ServerVersion"), QString(20 * 1024 * 1024, '9'))
                                      << "x" << "服务器提供的 ServerVersion 过长（超过 64 个字符）。" << nothing;
        QTest::newRow("version with a NUL") << withVersion(QStringLiteral("LatestVersion"), QStringLiteral("1.0") + QChar(0) + "1")
                                            << "x" << "服务器提供的 LatestVersion 含有控制字符。" << nothing;
        QTest::newRow("version with a line feed") << withVersion(QStringLiteral("currentVersion"), QStringLiteral("1.0\n2"))
                                                  << "x" << "服务器提供的 currentVersion 含有控制字符。" << nothing;
        // Written as raw JSON so that the escape reaches the JSON reader as it stands: the first
        // half of a surrogate pair with no second half after it.
        QTest::newRow("version with a lone surrogate")
            << QByteArray(R"({"files": [], "releaseId": 1, "manifestVersion": 1, "downURL": "https://p.example/",
                             "LatestVersion": "1.0\ud800"})")
            << "x" << "服务器提供的 LatestVersion 含有无效的 UTF-16 字符。" << nothing;
        // The counterpart to the row above: the same kind of character, but as a complete pair,
        // which is valid text and must be kept.
        QTest::newRow("version with a pair outside the basic plane")
            << withVersion(QStringLiteral("LatestVersion"), QStringLiteral("1.0-\U0001F600")) << "x" << none
            << QStringList{QStringLiteral("declared=1.0-\U0001F600")};
    }
    // Only the path counts, and that is /get; the file name in the query does not make the address
    // a package.
    QTest::newRow("downloader address with msi only in the query")
        << entry(QStringLiteral("{'downURL':null,'DownloaderUrl':'https://d.example/get?f=x.msi'}")) << "x" << none
        << expect({"base=https://d.example/get?f=x.msi"});
}

void UpdateManifestTest::parse()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, appName);
    QFETCH(QString, error);
    QFETCH(QStringList, expect);

    UpdateManifest manifest;
    // The manifest is filled beforehand with values no row expects. They show that a failed parse
    // changes nothing, and that a successful one replaces the old contents: the row with an empty
    // files list would otherwise still find old.
    manifest.version = QStringLiteral("untouched");
    manifest.releaseId = 99;
    manifest.files.append(ManifestFileEntry{QStringLiteral("old"), 1, QByteArray(32, 'x')});
    const QMap<QString, QString> before = describe(manifest);

    QString errorText = QStringLiteral("unset");
    const bool ok = parseUpdateManifest(QJsonDocument::fromJson(document), appName, &manifest, &errorText);

    // Failing rows end here. Both the exact message and the untouched record are part of what a
    // caller may rely on.
    if (!error.isEmpty()) {
        QVERIFY2(!ok, qPrintable(QStringLiteral("parsed: ") + describe(manifest).value(QStringLiteral("version"))));
        QCOMPARE(errorText, error);
        QCOMPARE(describe(manifest), before);
        return;
    }
    QVERIFY2(ok, qPrintable(errorText));
    // These checks hold for every document that parses, whatever the row asks for: a pool address
    // is present, the update folder is preserved and each digest has its full 32 bytes.
    QVERIFY(!manifest.downloadBaseUrl.isEmpty());
    QVERIFY(manifest.preserve.contains(QStringLiteral(".update/**"), Qt::CaseInsensitive));
    for (const ManifestFileEntry &f : qAsConst(manifest.files))
        QCOMPARE(f.sha256.size(), 32);
    const QMap<QString, QString> fields = describe(manifest);
    for (const QString &item : qAsConst(expect)) {
        const int eq = item.indexOf(QLatin1Char('='));
        const QString field = item.left(eq);
        // Without this check a misspelt field would read as empty and match an expectation such as
        // declared= by accident.
        QVERIFY2(fields.contains(field), qPrintable(field));
        QCOMPARE(fields.value(field), item.mid(eq + 1));
    }
}

void UpdateManifestTest::validatePathListLeavesListOnFailure()
{
    // The first entry is good and would be rewritten to a/b. It has to keep its backslash when the
    // second one fails, so results may be stored only after the whole list has passed.
    QStringList list{QStringLiteral("a\\b"), QStringLiteral("x/../../y")};
    const QStringList original = list;
    QString error;
    QVERIFY(!validatePathList(QStringLiteral("emptyDirs"), &list, false, &error));
    QCOMPARE(error, QStringLiteral("emptyDirs 包含非法路径：x/../../y"));
    QCOMPARE(list, original);

    // The second entry repeats the first once slashes and case are evened out, so three entries
    // become two.
    list = QStringList{QStringLiteral(" a\\b "), QStringLiteral("A/B/"), QStringLiteral("c")};
    QVERIFY(validatePathList(QStringLiteral("emptyDirs"), &list, false, &error));
    QCOMPARE(list, (QStringList{QStringLiteral("a/b"), QStringLiteral("c")}));
}

// An empty warning means that nothing may be logged. A row with a warning keeps no patches at all,
// including the good ones in the same list.
void UpdateManifestTest::deltas_data()
{
    QTest::addColumn<QString>("deltas");   // the file's "deltas" member; empty: none
    QTest::addColumn<QStringList>("kept"); // "from:path:size:sha256" of each kept patch
    QTest::addColumn<QString>("warning");  // reason logged when the list is dropped

    // A valid patch that starts from the file with digest @B; several rows put it next to a bad
    // element to see whether it survives.
    const QString one = QStringLiteral("{'fromSha256':'@B','path':'d/a.zst','size':9,'sha256':'@A','format':'zstd-patch'}");
    QTest::newRow("absent") << QString() << QStringList() << QString();
    QTest::newRow("one patch, path normalised, digests in any case")
        << QStringLiteral("[{'fromSha256':' %1 ','path':'d/./x\\\\a.zst','size':9,'sha256':'@A','format':'zstd-patch'}]")
               .arg(kHashB.toUpper())
        << expect({"@B:d/x/a.zst:9:@A"}) << QString();
    QTest::newRow("empty list") << QStringLiteral("[]") << QStringList() << QString();
    // A format the parser does not know is no error: the element is left out without a warning and
    // the patch after it stays.
    QTest::newRow("other format skipped, the rest kept")
        << QStringLiteral("[{'fromSha256':'@A','path':'d/b.bsd','size':4,'sha256':'@A','format':'bsdiff'},%1]").arg(one)
        << expect({"@B:d/a.zst:9:@A"}) << QString();
    // The patch is given without brackets, so the member is an object where an array belongs.
    QTest::newRow("not an array") << one << QStringList() << QStringLiteral("deltas is not an array");
    // The patch at index 0 is fine but is dropped with the rest. The index in the reason counts
    // from 0.
    QTest::newRow("element not an object")
        << QStringLiteral("[%1,7]").arg(one) << QStringList() << QStringLiteral("deltas[1] is not an object");
    QTest::newRow("missing format")
        << QStringLiteral("[{'fromSha256':'@B','path':'d/a.zst','size':9,'sha256':'@A'}]") << QStringList()
        << QStringLiteral("deltas[0] has no format");
    QTest::newRow("path above the pool")
        << QStringLiteral("[{'fromSha256':'@B','path':'../a.zst','size':9,'sha256':'@A','format':'zstd-patch'}]")
        << QStringList() << QStringLiteral("deltas[0] has an invalid or protected path: ../a.zst");
    // Patches obey the same path rules as files: a path that leaves the pool or lies in the
    // protected folder is refused.
    QTest::newRow("protected path")
        << QStringLiteral("[{'fromSha256':'@B','path':'.update/a','size':9,'sha256':'@A','format':'zstd-patch'}]")
        << QStringList() << QStringLiteral("deltas[0] has an invalid or protected path: .update/a");
    QTest::newRow("fractional size")
        << QStringLiteral("[{'fromSha256':'@B','path':'a','size':9.5,'sha256':'@A','format':'zstd-patch'}]")
        << QStringList() << QStringLiteral("deltas[0] has an invalid size");
    QTest::newRow("size as text")
        << QStringLiteral("[{'fromSha256':'@B','path':'a','size':'9','sha256':'@A','format':'zstd-patch'}]")
        << QStringList() << QStringLiteral("deltas[0] has an invalid size");
    QTest::newRow("short patch digest")
        << QStringLiteral("[{'fromSha256':'@B','path':'a','size':9,'sha256':'abc','format':'zstd-patch'}]")
        << QStringList() << QStringLiteral("deltas[0] has an invalid sha256");
    QTest::newRow("missing source digest")
        << QStringLiteral("[{'path':'a','size':9,'sha256':'@A','format':'zstd-patch'}]") << QStringList()
        << QStringLiteral("deltas[0] has an invalid fromSha256");
    // The second element has a format that is otherwise skipped, yet its source digest still
    // counts. Repeats must thus be looked for before the format decides whether an element is
    // kept.
    QTest::newRow("repeated source digest, even across formats")
        << QStringLiteral("[%1,{'fromSha256':'@B','path':'d/b','size':4,'sha256':'@A','format':'bsdiff'}]").arg(one)
        << QStringList() << QStringLiteral("deltas[1] repeats a fromSha256");
}

void UpdateManifestTest::deltas()
{
    QFETCH(QString, deltas);
    QFETCH(QStringList, kept);
    QFETCH(QString, warning);

    QJsonObject document = entryObject();
    if (!deltas.isEmpty()) {
        // Some rows hold an array and one a bare object, so the text is wrapped as a member first;
        // object() accepts nothing but an object at the top.
        const QJsonValue value = object(QStringLiteral("{'v':%1}").arg(deltas)).value(QStringLiteral("v"));
        // Qt's JSON values are copies. Changing file leaves the document as it was until the new
        // array is put back below.
        QJsonObject file = document.value(QStringLiteral("files")).toArray().at(0).toObject();
        file.insert(QStringLiteral("deltas"), value);
        document.insert(QStringLiteral("files"), QJsonArray{file});
    }

    // Has to exist before the parse, or the warning would be gone by the time it is looked for.
    LogCapture log;
    UpdateManifest manifest;
    QString error;
    // A bad list never fails the manifest: the file is still there, only without patches.
    QVERIFY2(parseUpdateManifest(QJsonDocument(document), QString(), &manifest, &error), qPrintable(error));
    QCOMPARE(manifest.files.size(), 1);
    QStringList found;
    for (const ManifestFileDelta &d : manifest.fileDeltas.value(QStringLiteral("a.txt")))
        found << QStringLiteral("%1:%2:%3:%4")
                     .arg(QString::fromLatin1(d.fromSha256.toHex()), d.path)
                     .arg(d.size)
                     .arg(QString::fromLatin1(d.sha256.toHex()));
    QCOMPARE(found, kept);
    const QStringList warnings = log.lines(QtWarningMsg);
    // Rows that keep their patches or have none must log nothing, so a skipped format may not
    // leave a warning either.
    if (warning.isEmpty()) {
        QCOMPARE(warnings, QStringList());
    } else {
        QCOMPARE(warnings.size(), 1);
        QCOMPARE(warnings.at(0), QStringLiteral("[文件更新][deltas dropped] path= a.txt reason= ") + warning);
    }
    // The file is listed as a.txt and asked for as A.txt: the two lookup functions ignore case,
    // while the map itself is read with the exact name.
    QCOMPARE(manifest.hasDeltas(QStringLiteral("A.txt")), !kept.isEmpty());
    if (!kept.isEmpty()) {
        // The patches kept in these rows all start from digest B, so this lookup has to succeed
        // and return the first of them.
        const ManifestFileDelta *delta = manifest.deltaFrom(QStringLiteral("A.txt"), QByteArray::fromHex(kHashB.toLatin1()));
        QVERIFY(delta);
        QCOMPARE(delta->path, manifest.fileDeltas.value(QStringLiteral("a.txt")).at(0).path);
        // Digest A is the source of no kept patch. It does appear as a patch's own digest and as
        // the source of the skipped bsdiff element, and neither may be found here.
        QVERIFY(!manifest.deltaFrom(QStringLiteral("a.txt"), QByteArray::fromHex(kHashA.toLatin1())));
    }
}

LOOM_TEST_MAIN(UpdateManifestTest)
#include "tst_updatemanifest.moc"
