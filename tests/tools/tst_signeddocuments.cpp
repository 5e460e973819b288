// Signed documents end to end: loom-publish makes a key and signs what it
// writes, loom-sync with --trusted-key acts only on documents signed by a
// trusted key, unexpired, and not taking the installation back to a lower
// release unless the manifest allows it.

#include "tests/support/temporaryhome.h"
#include "tests/support/testfiles.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
#include "platform/accessrules.h"

#include <windows.h>

#include <sddl.h>

#include <vector>

namespace {

// The account this test runs as, in its SDDL form.
QString currentUserSid()
{
    // Any failure in here ends in an empty string, which the caller places into the expected
    // access list as it is.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return QString();
    DWORD size = 0;
    // This call is meant to fail: with no buffer it only reports the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // At least one byte, so data() points at real storage even when no size was reported.
    std::vector<char> buffer(size ? size : 1);
    wchar_t *sid = nullptr;
    // The SID lies inside the buffer, so it is converted while the buffer lives. If the token
    // cannot be read, the conversion is skipped and sid stays null.
    const bool known = GetTokenInformation(token, TokenUser, buffer.data(), size, &size)
        && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &sid);
    CloseHandle(token);
    const QString text = known ? QString::fromWCharArray(sid) : QString();
    // ConvertSidToStringSidW allocates the text, and it must be released with LocalFree, after the
    // copy into the QString above.
    if (sid)
        LocalFree(sid);
    return text;
}

} // namespace
#endif

// Each test makes keys with keygen(), builds and serves a release with publish(), and runs sync()
// with the keys to trust. Keys, release, output and installation are folders below one temporary
// directory that init() replaces, so no test sees another's installed release. A test that edits a
// published file must call serveOutput() again, because the server holds the contents as they were
// when last served.
class SignedDocumentsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { m_server.reset(); }

    void keygenWritesAPrivateKeyAndItsPublicText();
    void syncActsOnlyOnDocumentsSignedByATrustedKey_data();
    void syncActsOnlyOnDocumentsSignedByATrustedKey();
    void versionCheckDocumentIsSignedToo();
    void lowerReleaseNeedsTheManifestsConsent();
    void unusableKeysAreUsageErrors();

private:
    QString work(const QString &relative) const { return m_work->filePath(relative); }
    // Returns the first output line, the public key as text. With no output, value(0) gives an
    // empty string, so a failed keygen shows up in the caller's later checks and in the warning.
    QString keygen(const QString &folder) const
    {
        const ToolRun run = runTool(QStringLiteral("loom-publish"),
                                    {QStringLiteral("keygen"), QStringLiteral("--out-dir"), work(folder)}, 30000);
        if (run.exitCode != 0)
            qWarning().noquote() << run.err;
        return run.lines.value(0);
    }
    bool publish(int releaseId, const QStringList &extra = QStringList()) const
    {
        // The output folder is reused between calls. A signature left from an earlier release
        // would otherwise lie beside a manifest published without a key.
        QFile::remove(work(QStringLiteral("out/update-manifest.json.sig")));
        const ToolRun run = runTool(
            QStringLiteral("loom-publish"),
            QStringList{QStringLiteral("--release"), work(QStringLiteral("release")), QStringLiteral("--out"),
                        work(QStringLiteral("out")), QStringLiteral("--pool-url"),
                        m_server->httpUrl(QStringLiteral("/files/")).toString(), QStringLiteral("--release-id"),
                        QString::number(releaseId)}
                + extra,
            60000);
        if (run.exitCode != 0)
            qWarning().noquote() << run.err;
        // Nothing new is served when publishing failed, so the server keeps the previous release.
        return run.exitCode == 0 && serveOutput();
    }
    // Serves everything loom-publish wrote, at its path below the output folder.
    bool serveOutput() const
    {
        const QDir out(work(QStringLiteral("out")));
        QDirIterator it(out.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            // The file out/check/version.json is served as /check/version.json, and a signature
            // beside it as /check/version.json.sig.
            const QString path = it.next();
            m_server->setResponse(QLatin1Char('/') + out.relativeFilePath(path), TestResponse::ok(readFile(path)));
        }
        return true;
    }
    ToolRun sync(const QStringList &keys, const QString &document = QStringLiteral("/update-manifest.json")) const
    {
        QStringList arguments{QStringLiteral("--manifest"), m_server->httpUrl(document).toString(),
                              QStringLiteral("--install"), work(QStringLiteral("install")), QStringLiteral("--quiet")};
        // Each key gets its own --trusted-key option. An empty list passes none, and the sync then
        // accepts unsigned documents.
        for (const QString &key : keys)
            arguments << QStringLiteral("--trusted-key") << key;
        return runTool(QStringLiteral("loom-sync"), arguments, 120000);
    }

    TestFunctionHome m_home;
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<TestServer> m_server;
};

void SignedDocumentsTest::init()
{
    QVERIFY(m_home.start());
    m_work.reset(new QTemporaryDir);
    QVERIFY(m_work->isValid());
    m_server.reset(new TestServer);
    QString error;
    QVERIFY2(m_server->start(&error), qPrintable(error));
    // The whole release is this one file, so its content in the install folder tells which release
    // was applied.
    QVERIFY(writeFile(work(QStringLiteral("release/data.txt")), "release data"));
}

void SignedDocumentsTest::keygenWritesAPrivateKeyAndItsPublicText()
{
    const QString key = keygen(QStringLiteral("keys"));
    // The printed key is base64 text that must decode to exactly 32 bytes.
    QCOMPARE(QByteArray::fromBase64(key.toLatin1()).size(), 32);
    QCOMPARE(QString::fromLatin1(readFile(work(QStringLiteral("keys/signing.pub")))).trimmed(), key);
#ifdef Q_OS_WIN
    // The key's own access list, protected from inheritance: its user alone.
    const QString keyFile = work(QStringLiteral("keys/signing.key"));
    bool userOnly = false;
    // The expected list is protected (D:P) and has one entry, allowing full access (FA) to the
    // current user. The return value reports only whether the check could be made; the answer is
    // in userOnly.
    QCOMPARE(folderHasExactAccess(keyFile, QStringLiteral("D:P(A;;FA;;;%1)").arg(currentUserSid()), &userOnly), 0);
    // The expectation is set only when the check is about to fail, since QtTest counts an expected
    // failure that passes as an error. Continue lets the test go on to the overwrite check.
    if (runningUnderWine() && !userOnly)
        QEXPECT_FAIL("", "Wine keeps a file's access list only as its Unix mode", Continue);
    QVERIFY2(userOnly, qPrintable(folderAccessText(keyFile)));
#else
    // Any read or write bit for group or others fails: mode 0600 leaves nothing after the mask,
    // while 0640 leaves ReadGroup.
    QCOMPARE(QFileInfo(work(QStringLiteral("keys/signing.key"))).permissions()
                 & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
#endif
    // An existing key is never overwritten.
    const QByteArray before = readFile(work(QStringLiteral("keys/signing.key")));
    const ToolRun again = runTool(QStringLiteral("loom-publish"),
                                  {QStringLiteral("keygen"), QStringLiteral("--out-dir"), work(QStringLiteral("keys"))},
                                  30000);
    // A refusal to overwrite is an ordinary failure, 1, not the 2 used for unusable keys.
    QCOMPARE(again.exitCode, 1);
    QCOMPARE(readFile(work(QStringLiteral("keys/signing.key"))), before);
}

void SignedDocumentsTest::syncActsOnlyOnDocumentsSignedByATrustedKey_data()
{
    // The variant steers the test body: which key signs, how the published files are altered and
    // which keys the sync trusts. The error texts say, in row order, that the signature is
    // missing, that it is invalid (three rows), that the document has expired and that its expiry
    // time is invalid.
    QTest::addColumn<QString>("variant");
    QTest::addColumn<QString>("error"); // empty: the sync succeeds
    QTest::newRow("signed by the trusted key") << "signed" << QString();
    QTest::newRow("signed by the second of two trusted keys") << "rotated" << QString();
    QTest::newRow("no signature") << "unsigned" << QStringLiteral("缺少文档签名：");
    QTest::newRow("changed after signing") << "tampered" << QStringLiteral("文档签名无效：");
    QTest::newRow("signed by another key") << "other key" << QStringLiteral("文档签名无效：");
    QTest::newRow("signature of garbage") << "garbage" << QStringLiteral("文档签名无效：");
    QTest::newRow("expired") << "expired" << QStringLiteral("文档已过期：");
    QTest::newRow("expiry unreadable") << "bad expiry" << QStringLiteral("文档的过期时间无效：");
    QTest::newRow("unsigned without a trusted key") << "no keys" << QString();
}

void SignedDocumentsTest::syncActsOnlyOnDocumentsSignedByATrustedKey()
{
    QFETCH(QString, variant);
    QFETCH(QString, error);
    const QString trusted = keygen(QStringLiteral("keys"));
    // Needs a folder of its own, because keygen refuses one that already holds a key.
    const QString second = keygen(QStringLiteral("second"));
    // Both of these variants sign with the second key; they differ only in whether the sync is
    // told to trust it.
    const QString signingKey = work(variant == QLatin1String("rotated") || variant == QLatin1String("other key")
                                        ? QStringLiteral("second/signing.key")
                                        : QStringLiteral("keys/signing.key"));
    // "unsigned" and "no keys" publish the same files; only the sync's arguments set them apart.
    const bool signs = variant != QLatin1String("unsigned") && variant != QLatin1String("no keys");
    QVERIFY(publish(7, signs ? QStringList{QStringLiteral("--sign-key"), signingKey, QStringLiteral("--expires"),
                                           QStringLiteral("30")}
                             : QStringList()));
    const QString manifest = work(QStringLiteral("out/update-manifest.json"));
    QVERIFY(!signs || QFileInfo::exists(manifest + QStringLiteral(".sig")));
    if (variant == QLatin1String("tampered")) {
        QByteArray bytes = readFile(manifest);
        // Relies on the exact spacing loom-publish writes. If the text were not found, the
        // manifest would stay validly signed and the row would fail because the sync succeeds.
        bytes.replace("\"releaseId\": 7", "\"releaseId\": 8");
        QVERIFY(writeFile(manifest, bytes));
    } else if (variant == QLatin1String("garbage")) {
        QVERIFY(writeFile(manifest + QStringLiteral(".sig"), "bm90IGEgc2lnbmF0dXJl\n"));
    } else if (variant == QLatin1String("expired") || variant == QLatin1String("bad expiry")) {
        // Written by another tool and signed with the sign command.
        QJsonObject document = QJsonDocument::fromJson(readFile(manifest)).object();
        document.insert(QStringLiteral("expires"), variant == QLatin1String("expired")
                                                       ? QStringLiteral("2020-01-01T00:00:00Z")
                                                       : QStringLiteral("next week"));
        QVERIFY(writeFile(manifest, QJsonDocument(document).toJson()));
        // Rewriting the JSON changed the bytes, so the old signature no longer fits. Without
        // signing again, the sync would complain about the signature and never show the expiry
        // error.
        const ToolRun signing = runTool(QStringLiteral("loom-publish"),
                                        {QStringLiteral("sign"), QStringLiteral("--sign-key"), signingKey, manifest},
                                        30000);
        QVERIFY2(signing.exitCode == 0, qPrintable(signing.err));
    }
    // publish() has already served the untouched files; this replaces them with the altered ones.
    QVERIFY(serveOutput());

    // For "rotated" the signing key comes second in the list, so a sync that tried only the first
    // key would fail.
    QStringList keys;
    if (variant == QLatin1String("rotated"))
        keys = QStringList{trusted, second};
    else if (variant != QLatin1String("no keys"))
        keys = QStringList{trusted};
    const ToolRun run = sync(keys);
    if (error.isEmpty()) {
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(readFile(work(QStringLiteral("install/data.txt"))), QByteArray("release data"));
        return;
    }
    QVERIFY2(run.exitCode == 1, qPrintable(QStringLiteral("exit %1: %2").arg(run.exitCode).arg(run.err)));
    QVERIFY2(run.err.contains(error), qPrintable(run.err));
    // Refused before anything changed.
    QVERIFY(!QFileInfo::exists(work(QStringLiteral("install/data.txt"))));
    // The release file was never asked for, so the refusal came before any download.
    QCOMPARE(m_server->requestCount(QStringLiteral("/files/data.txt")), 0);
}

void SignedDocumentsTest::versionCheckDocumentIsSignedToo()
{
    const QString trusted = keygen(QStringLiteral("keys"));
    // The version check path is relative to the output folder, and the document there gets a
    // signature of its own.
    QVERIFY(publish(3, {QStringLiteral("--sign-key"), work(QStringLiteral("keys/signing.key")),
                        QStringLiteral("--version-check"), QStringLiteral("check/version.json")}));
    QVERIFY(QFileInfo::exists(work(QStringLiteral("out/check/version.json.sig"))));
    ToolRun run = sync({trusted}, QStringLiteral("/check/version.json"));
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

    // The same document without its signature is refused.
    m_server->setResponse(QStringLiteral("/check/version.json.sig"), TestResponse::error(404));
    run = sync({trusted}, QStringLiteral("/check/version.json"));
    QCOMPARE(run.exitCode, 1);
    // The message names the document's address, not that of the .sig file.
    QVERIFY2(run.err.contains(QStringLiteral("缺少文档签名：%1")
                                  .arg(m_server->httpUrl(QStringLiteral("/check/version.json")).toString())),
             qPrintable(run.err));
}

void SignedDocumentsTest::lowerReleaseNeedsTheManifestsConsent()
{
    const QString trusted = keygen(QStringLiteral("keys"));
    const QStringList signing{QStringLiteral("--sign-key"), work(QStringLiteral("keys/signing.key"))};
    // Installs release 5, the number the later manifests are measured against.
    QVERIFY(publish(5, signing));
    ToolRun run = sync({trusted});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

    // An old, validly signed manifest served again.
    QVERIFY(writeFile(work(QStringLiteral("release/data.txt")), "older data"));
    QVERIFY(publish(4, signing));
    run = sync({trusted});
    QCOMPARE(run.exitCode, 1);
    // The message says that releaseId 4 is below the installed 5 and that downgrading is not
    // allowed.
    QVERIFY2(run.err.contains(QStringLiteral("更新清单的 releaseId 4 低于已安装的 5，且未允许降级。")), qPrintable(run.err));
    QCOMPARE(readFile(work(QStringLiteral("install/data.txt"))), QByteArray("release data"));

    // One that says so itself may go back.
    QVERIFY(publish(4, signing + QStringList{QStringLiteral("--allow-downgrade")}));
    run = sync({trusted});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(readFile(work(QStringLiteral("install/data.txt"))), QByteArray("older data"));
}

void SignedDocumentsTest::unusableKeysAreUsageErrors()
{
    // No release is published in this test, so exit code 2 has to come from the key argument and
    // not from a rejected document, which gives 1.
    const ToolRun run = sync({QStringLiteral("c2hvcnQ=")});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(QStringLiteral("c2hvcnQ=")), qPrintable(run.err));
    QVERIFY(writeFile(work(QStringLiteral("bad.key")), "not a key"));
    // The bad file serves as both key and document; the exit code again marks a usage error.
    const ToolRun signing = runTool(QStringLiteral("loom-publish"),
                                    {QStringLiteral("sign"), QStringLiteral("--sign-key"), work(QStringLiteral("bad.key")),
                                     work(QStringLiteral("bad.key"))},
                                    30000);
    QCOMPARE(signing.exitCode, 2);
}

// The class is declared in this .cpp file, so the moc output has to be included after it for its
// meta-object to be built.
LOOM_TEST_MAIN(SignedDocumentsTest)
#include "tst_signeddocuments.moc"
