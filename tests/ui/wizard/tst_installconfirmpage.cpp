#include "net/downloadmanager.h"
#include "tests/support/testserver.h"
#include "tests/support/widgettestmain.h"
#include "tests/ui/wizard/wizardfixture.h"
#include "ui/wizard/installconfirmpage.h"
#include "wizard/installflow.h"
#include "wizard/installedproduct.h"
#include "wizard/resourcepackconfig.h"

#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include "net/documentsignature.h"

#include <QtTest>

namespace {

const QString kMd5A = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kMd5B = QStringLiteral("fedcba9876543210fedcba9876543210");

DeviceCatalogEntry device(const QString &id, const QString &name, const QStringList &profiles = {})
{
    DeviceCatalogEntry entry;
    entry.id = id;
    entry.name = name;
    entry.resolvedProfiles = profiles;
    return entry;
}

QByteArray pack(const QString &url, const QString &md5)
{
    return QStringLiteral("{\"fileURL\": \"%1\", \"md5\": \"%2\"}").arg(url, md5).toUtf8();
}

} // namespace

class InstallConfirmPageTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void profileMap_data();
    void profileMap();
    void profileKeyLookup_data();
    void profileKeyLookup();
    void aliases_data();
    void aliases();
    void twoVariantsTwoPacks();
    void packUsability_data();
    void packUsability();
    void executableFromCommand_data();
    void executableFromCommand();
    void installedExecutableInAnyView();

    void configurationOutcome_data();
    void configurationOutcome();
    void sharedAddressProbedOnce();
    void lastSizeFailureShowsPartialText();
    void noDevicesEnablesNextAtOnce();
    void lateAnswersOfCancelledProbesIgnored();
    void coreManifestFailureReported();
    void packSha256BesideMd5_data();
    void packSha256BesideMd5();
    void signedConfigurationIsCheckedBeforeUse_data();
    void signedConfigurationIsCheckedBeforeUse();

private:
    QString status() const { return m_page->statusLabel()->text(); }
    void makePage(const QString &coreManifestPath = QStringLiteral("/core.json"));
    bool waitForConfiguration();

    WizardFixture m_fixture;
    TestServer m_server;
    QScopedPointer<DownloadManager> m_manager;
    QScopedPointer<InstallFlow> m_flow;
    QScopedPointer<InstallConfirmPage> m_page;
};

void InstallConfirmPageTest::init()
{
    m_page.reset();
    m_flow.reset();
    m_manager.reset();
    QVERIFY(m_fixture.start());
    m_server.stop();
    QVERIFY(m_server.start());
    m_server.clearRecords();
    // A valid core manifest: its outcome leaves the status line to the configuration.
    m_server.setResponse(QStringLiteral("/core.json"),
                         TestResponse::ok(R"({"apps": {"TandrelLoom": {"files": [], "releaseId": 1,)"
                                          R"( "manifestVersion": 1, "downURL": "http://127.0.0.1:1/pool/"}}})"));
}

void InstallConfirmPageTest::makePage(const QString &coreManifestPath)
{
    InstallContentSources sources;
    sources.coreManifestUrl = m_server.httpUrl(coreManifestPath).toString();
    sources.profileDataUrl = m_server.httpUrl(QStringLiteral("/profile.json")).toString();
    m_page.reset();
    m_flow.reset();
    m_manager.reset(new DownloadManager);
    m_flow.reset(new InstallFlow(m_manager.data(), sources));
    m_page.reset(new InstallConfirmPage(m_flow.data()));
}

bool InstallConfirmPageTest::waitForConfiguration()
{
    return QTest::qWaitFor([this] { return m_page->nextButton()->isEnabled(); }, 5000);
}

void InstallConfirmPageTest::profileMap_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("wrapped") << QByteArray(R"({"ProfileData": {"A": {}}, "B": {}})") << QStringList{"A"};
    QTest::newRow("bare map") << QByteArray(R"({"A": {}, "B": {}})") << QStringList{"A", "B"};
    QTest::newRow("not an object") << QByteArray(R"({"ProfileData": 5, "B": {}})") << QStringList();
}

void InstallConfirmPageTest::profileMap()
{
    QFETCH(QByteArray, document);
    QFETCH(QStringList, keys);
    QCOMPARE(profileMapFromDocument(QJsonDocument::fromJson(document).object()).keys(), keys);
}

void InstallConfirmPageTest::profileKeyLookup_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    QTest::newRow("exact") << "Weft 60" << "Weft 60";
    QTest::newRow("case") << "WEFT 60" << "Weft 60";
    QTest::newRow("hyphen") << "Weft-60" << "Weft 60";
    QTest::newRow("blank removed") << "Loom K7" << "LoomK7";
    QTest::newRow("no match") << "Weft 61" << "";
}

void InstallConfirmPageTest::profileKeyLookup()
{
    QFETCH(QString, name);
    QFETCH(QString, key);
    const QJsonObject map = QJsonDocument::fromJson(R"({"LoomK7": {}, "Weft 60": {}, "weft 60": {}})").object();
    // "Weft 60" sorts before "weft 60", so case-insensitive lookup finds it first.
    QCOMPARE(findProfileKey(map, name), key);
}

void InstallConfirmPageTest::aliases_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("any case, blanks trimmed") << "  loom k87 " << QStringList{"Loom K87", "Loom K87 Rev2"};
    QTest::newRow("list without the model itself") << "Loom P1" << QStringList{"Loom P1 Pad", "Loom P1 XL"};
    QTest::newRow("not in the table") << " Weft 60 " << QStringList{"Weft 60"};
}

void InstallConfirmPageTest::aliases()
{
    QFETCH(QString, model);
    QFETCH(QStringList, names);
    QCOMPARE(modelAliases(model), names);
}

// Detection found two connected variants: each brings its own pack; an
// alias that leads to a key already used for the device adds nothing.
void InstallConfirmPageTest::twoVariantsTwoPacks()
{
    TestResponse held;
    held.holdOpen = true;
    m_server.setResponse(QStringLiteral("/held.zip"), held);
    const QString url = m_server.httpUrl(QStringLiteral("/held.zip")).toString();
    m_server.setResponse(QStringLiteral("/profile.json"),
                         TestResponse::ok("{\"Loom K87\": " + pack(url, kMd5A) + ", \"Loom K87W\": " + pack(url, kMd5B)
                                          + "}"));
    makePage();
    m_flow->setDevices({device(QStringLiteral("LoomK87"), QStringLiteral("Loom K87"),
                               {QStringLiteral("Loom K87"), QStringLiteral("Loom K87 Wireless"),
                                QStringLiteral("LOOM K87")})});
    m_flow->loadInstallContent();
    QVERIFY(waitForConfiguration());
    QCOMPARE(m_flow->packs().size(), 2);
    QCOMPARE(m_flow->packs().at(0).profileKey, QStringLiteral("Loom K87"));
    QCOMPARE(m_flow->packs().at(1).profileKey, QStringLiteral("Loom K87W"));
    QCOMPARE(m_flow->pendingSizeUrls(), QStringList{url});
    QCOMPARE(m_flow->matchedDeviceNames(), QStringList{QStringLiteral("Loom K87")});
    m_page.reset();
}

void InstallConfirmPageTest::packUsability_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<bool>("usable");
    QTest::newRow("upper case with blanks") << "http://host/a.zip" << "  0123456789ABCDEF0123456789ABCDEF " << true;
    QTest::newRow("31 digits") << "http://host/a.zip" << "0123456789abcdef0123456789abcde" << false;
    QTest::newRow("letter g") << "http://host/a.zip" << "0123456789abcdef0123456789abcdeg" << false;
    QTest::newRow("empty address") << "   " << kMd5A << false;
    QTest::newRow("dashes dropped") << "http://host/a.zip" << "01234567-89ab-cdef-0123-456789abcdef" << true;
}

void InstallConfirmPageTest::packUsability()
{
    QFETCH(QString, url);
    QFETCH(QString, md5);
    QFETCH(bool, usable);
    QCOMPARE(isUsablePack(url, normalizeMd5(md5)), usable);
}

void InstallConfirmPageTest::packSha256BesideMd5_data()
{
    QTest::addColumn<QByteArray>("sha256"); // the member's JSON value, empty: absent
    QTest::addColumn<QString>("expected");  // the pack's digest; "-": no pack
    const QString digest = QStringLiteral("ab").repeated(32);
    QTest::newRow("absent") << QByteArray() << QString();
    QTest::newRow("upper case with blanks") << QByteArray("\" ") + digest.toUpper().toLatin1() + " \"" << digest;
    QTest::newRow("63 digits") << QByteArray("\"") + digest.left(63).toLatin1() + "\"" << "-";
    QTest::newRow("not text") << QByteArray("5") << "-";
    QTest::newRow("null") << QByteArray("null") << QString();
}

void InstallConfirmPageTest::packSha256BesideMd5()
{
    QFETCH(QByteArray, sha256);
    QFETCH(QString, expected);
    QByteArray member = "{\"fileURL\": \"http://host/a.zip\", \"md5\": \"" + kMd5A.toLatin1() + "\"";
    if (!sha256.isEmpty())
        member += ", \"sha256\": " + sha256;
    member += "}";
    const ResourcePackMatch match =
        matchResourcePacks({device(QStringLiteral("a"), QStringLiteral("A"))}, "{\"A\": " + member + "}");
    QCOMPARE(match.outcome, ResourcePackMatch::Matched);
    if (expected == QLatin1String("-")) {
        QVERIFY(match.packs.isEmpty());
        QCOMPARE(match.unmatchedDeviceNames, QStringList{QStringLiteral("A")});
        return;
    }
    QCOMPARE(match.packs.size(), 1);
    QCOMPARE(match.packs.first().sha256, expected);
}

void InstallConfirmPageTest::executableFromCommand_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("path");
    QTest::newRow("quoted") << R"( "/opt/Program Files/Loom/Tandrel Loom.exe" "%1")" << "/opt/Program Files/Loom/Tandrel Loom.exe";
    QTest::newRow("unquoted exe") << R"(/opt/Loom/Tandrel Loom.EXE --x)" << "/opt/Loom/Tandrel Loom.EXE";
    QTest::newRow("up to blank") << "/opt/loom/run --open" << "/opt/loom/run";
    QTest::newRow("lone quote") << R"("/opt/a b)" << R"("/opt/a)";
}

void InstallConfirmPageTest::executableFromCommand()
{
    QFETCH(QString, command);
    QFETCH(QString, path);
    QCOMPARE(::executableFromCommand(command), path);
}

// The 32-bit view is searched too; an expandable command is expanded; a
// registered program that is gone counts as not installed.
void InstallConfirmPageTest::installedExecutableInAnyView()
{
    QCOMPARE(findInstalledExecutable(), QString());
    const QString folder = m_fixture.path(QStringLiteral("Programs/TandrelLoom"));
    const QString exe = m_fixture.installProduct(folder, RegistryView::View32);
    QVERIFY(!exe.isEmpty());
    QCOMPARE(findInstalledExecutable(), exe);

    qputenv("LOOM_TEST_PROGRAMS", QFile::encodeName(m_fixture.path(QStringLiteral("Programs"))));
    QVERIFY(m_fixture.registerOpenCommand(QStringLiteral("\"%LOOM_TEST_PROGRAMS%/TandrelLoom/Tandrel Loom.exe\""),
                                          RegistryView::Default, RegistryType::ExpandSz));
    QCOMPARE(readRegisteredOpenCommand(RegistryView::Default),
             QStringLiteral("\"%1\"").arg(m_fixture.path(QStringLiteral("Programs/TandrelLoom/Tandrel Loom.exe"))));
    QCOMPARE(findInstalledExecutable(), exe);

    QVERIFY(QFile::remove(exe));
    QCOMPARE(findInstalledExecutable(), QString());
}

void InstallConfirmPageTest::configurationOutcome_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("profileKeys");
    QTest::addColumn<bool>("configurationFailed"); // no packs by failure, not by match
    const QString url = QStringLiteral("@URL@");
    QTest::newRow("ProfileData not an object") << QByteArray(R"({"ProfileData": 5})")
                                               << "●  资源包配置中未找到 ProfileData。" << QStringList() << true;
    QTest::newRow("invalid JSON") << QByteArray("[1, 2") << "●  资源包配置 JSON 格式无效。" << QStringList() << true;
    QTest::newRow("array") << QByteArray("[]") << "●  资源包配置 JSON 格式无效。" << QStringList() << true;
    QTest::newRow("bare map, case and hyphen")
        << QByteArray("{\"weft-60\": " + pack(url, kMd5A) + ", \"LOOM K7\": " + pack(url, kMd5B) + "}")
        << "●  已匹配以下设备的资源包：Weft 60、Loom K7" << QStringList{"weft-60", "LOOM K7"} << false;
    QTest::newRow("unusable MD5 leaves the device unmatched")
        << QByteArray("{\"ProfileData\": {\"Weft60\": " + pack(url, kMd5A.left(31)) + ", \"Loom K7\": "
                      + pack(url, kMd5B) + "}}")
        << "●  以下设备未找到资源包：Weft 60" << QStringList{"Loom K7"} << false;
    QTest::newRow("nothing matches") << QByteArray("{\"Other\": " + pack(url, kMd5A) + "}")
                                     << "●  所选设备没有可用的资源包配置：Weft 60、Loom K7" << QStringList() << false;
}

// Every outcome of the configuration ends with Next enabled and its text.
void InstallConfirmPageTest::configurationOutcome()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, expected);
    QFETCH(QStringList, profileKeys);
    QFETCH(bool, configurationFailed);
    // Size probes never answer here, so the configuration's own text stays.
    TestResponse held;
    held.holdOpen = true;
    m_server.setResponse(QStringLiteral("/held.zip"), held);
    document.replace("@URL@", m_server.httpUrl(QStringLiteral("/held.zip")).toString().toUtf8());
    m_server.setResponse(QStringLiteral("/profile.json"), TestResponse::ok(document, "application/json"));
    makePage();
    m_flow->setDevices({device(QStringLiteral("weft60"), QStringLiteral("Weft 60")),
                        device(QStringLiteral("k7"), QStringLiteral("Loom K7"))});
    m_flow->loadInstallContent();
    QVERIFY(!m_page->nextButton()->isEnabled());
    QCOMPARE(status(), QStringLiteral("●  正在读取设备资源包配置..."));
    QVERIFY(waitForConfiguration());
    QStringList keys;
    for (const ResourcePackEntry &entry : m_flow->packs())
        keys.append(entry.profileKey);
    QCOMPARE(keys, profileKeys);
    QCOMPARE(status(), expected);
    QCOMPARE(m_flow->packConfigurationFailed(), configurationFailed);
    m_page.reset();
}

void InstallConfirmPageTest::signedConfigurationIsCheckedBeforeUse_data()
{
    QTest::addColumn<QString>("variant");
    QTest::addColumn<QString>("expected"); // how the status line starts
    QTest::newRow("signed") << "signed" << QStringLiteral("●  已匹配以下设备的资源包：A");
    QTest::newRow("changed after signing")
        << "tampered" << QStringLiteral("●  资源包配置签名校验失败：服务器文件的签名无效，已拒绝 (127.0.0.1)");
    QTest::newRow("no signature")
        << "missing" << QStringLiteral("●  资源包配置签名校验失败：服务器文件缺少签名，已拒绝 (127.0.0.1)");
}

// With a trusted key the configuration counts only with its signature; a
// refused one leaves the core software to install, like an unreachable one.
void InstallConfirmPageTest::signedConfigurationIsCheckedBeforeUse()
{
    QFETCH(QString, variant);
    QFETCH(QString, expected);
    QByteArray key;
    QString publicKey;
    QVERIFY(generateSigningKey(&key, &publicKey, nullptr));
    QVERIFY(addTrustedDocumentKey(publicKey, nullptr));
    const auto untrust = qScopeGuard([] { resetTrustedDocumentKeys(); });
    TestResponse held;
    held.holdOpen = true;
    m_server.setResponse(QStringLiteral("/held.zip"), held);
    QByteArray document = "{\"ProfileData\": {\"A\": " + pack(m_server.httpUrl(QStringLiteral("/held.zip")).toString(), kMd5A) + "}}";
    QByteArray signature;
    QVERIFY(signDocument(document, key, &signature, nullptr));
    if (variant == QLatin1String("tampered"))
        document.replace("ProfileData", "ProfileDatA");
    m_server.setResponse(QStringLiteral("/profile.json"), TestResponse::ok(document));
    m_server.setResponse(QStringLiteral("/profile.json.sig"),
                         variant == QLatin1String("missing") ? TestResponse::error(404) : TestResponse::ok(signature));
    makePage();
    m_flow->setDevices({device(QStringLiteral("a"), QStringLiteral("A"))});
    m_flow->loadInstallContent();
    QVERIFY(waitForConfiguration());
    QVERIFY2(status().startsWith(expected), qPrintable(status()));
    QCOMPARE(m_flow->packs().size(), variant == QLatin1String("signed") ? 1 : 0);
    QCOMPARE(m_flow->packConfigurationFailed(), variant != QLatin1String("signed"));
    m_page.reset();
}

// Two devices served by one pack: two entries, one probe, and both get its size.
void InstallConfirmPageTest::sharedAddressProbedOnce()
{
    const QString packUrl = m_server.httpUrl(QStringLiteral("/packs/shared.zip")).toString();
    m_server.setResponse(QStringLiteral("/packs/shared.zip"), TestResponse::ok(QByteArray(1234, 'z')));
    m_server.setResponse(QStringLiteral("/profile.json"),
                         TestResponse::ok("{\"ProfileData\": {\"A\": " + pack(packUrl, kMd5A) + ", \"B\": "
                                          + pack(packUrl, kMd5B) + "}}"));
    makePage();
    m_flow->setDevices({device(QStringLiteral("a"), QStringLiteral("A")), device(QStringLiteral("b"), QStringLiteral("B"))});
    m_flow->loadInstallContent();
    QVERIFY(waitForConfiguration());
    QCOMPARE(m_flow->packs().size(), 2);
    QCOMPARE(m_flow->pendingSizeUrls(), QStringList{packUrl});
    QVERIFY(QTest::qWaitFor([this] { return m_flow->pendingSizeUrls().isEmpty(); }, 5000));
    for (const ResourcePackEntry &entry : m_flow->packs())
        QCOMPARE(entry.sizeBytes, qint64(1234));
    QCOMPARE(m_server.requestCount(QStringLiteral("/packs/shared.zip")), 1);
    QCOMPARE(status(), QStringLiteral("●  已匹配以下设备的资源包：A、B"));
}

void InstallConfirmPageTest::lastSizeFailureShowsPartialText()
{
    const QString good = m_server.httpUrl(QStringLiteral("/packs/good.zip")).toString();
    const QString bad = m_server.httpUrl(QStringLiteral("/packs/bad.zip")).toString();
    m_server.setResponse(QStringLiteral("/packs/good.zip"), TestResponse::ok(QByteArray(10, 'g')));
    TestResponse slowFailure = TestResponse::error(404);
    slowFailure.headerDelayMs = 300;
    m_server.setResponse(QStringLiteral("/packs/bad.zip"), slowFailure);
    m_server.setResponse(QStringLiteral("/profile.json"),
                         TestResponse::ok("{\"A\": " + pack(good, kMd5A) + ", \"B\": " + pack(bad, kMd5B) + "}"));
    makePage();
    m_flow->setDevices({device(QStringLiteral("a"), QStringLiteral("A")), device(QStringLiteral("b"), QStringLiteral("B"))});
    m_flow->loadInstallContent();
    QVERIFY(waitForConfiguration());
    QVERIFY(QTest::qWaitFor([this] { return m_flow->pendingSizeUrls().isEmpty(); }, 5000));
    QVERIFY2(status().startsWith(QStringLiteral("●  部分资源包大小获取失败：")), qPrintable(status()));
    QCOMPARE(m_flow->packs().at(0).sizeBytes, qint64(10));
    QCOMPARE(m_flow->packs().at(1).sizeBytes, qint64(-1));
    QVERIFY(m_page->nextButton()->isEnabled());
}

void InstallConfirmPageTest::noDevicesEnablesNextAtOnce()
{
    makePage();
    m_flow->loadInstallContent();
    QVERIFY(m_page->nextButton()->isEnabled());
    QCOMPARE(status(), QStringLiteral("●  未检测到已选择的设备，将不下载设备资源；您仍可继续安装核心软件。"));
    QCOMPARE(m_server.requestCount(QStringLiteral("/profile.json")), 0);
}

// A second arrival cancels the probes of the first; their late answers change nothing.
void InstallConfirmPageTest::lateAnswersOfCancelledProbesIgnored()
{
    const QString slow = m_server.httpUrl(QStringLiteral("/packs/slow.zip")).toString();
    TestResponse delayed = TestResponse::ok(QByteArray(50, 's'));
    delayed.headerDelayMs = 400;
    m_server.setResponse(QStringLiteral("/packs/slow.zip"), delayed);
    m_server.setResponse(QStringLiteral("/profile.json"), TestResponse::ok("{\"A\": " + pack(slow, kMd5A) + "}"));
    makePage();
    m_flow->setDevices({device(QStringLiteral("a"), QStringLiteral("A"))});
    m_flow->loadInstallContent();
    QVERIFY(waitForConfiguration());
    QCOMPARE(m_flow->pendingSizeUrls(), QStringList{slow});

    m_flow->setDevices({device(QStringLiteral("b"), QStringLiteral("B"))});
    m_flow->loadInstallContent();
    QVERIFY(waitForConfiguration());
    QVERIFY(m_flow->packs().isEmpty());
    QTest::qWait(600);
    QCOMPARE(status(), QStringLiteral("●  所选设备没有可用的资源包配置：B"));
}

void InstallConfirmPageTest::coreManifestFailureReported()
{
    // A manifest that parses leaves the page as it was.
    makePage();
    QVERIFY(QTest::qWaitFor([this] { return m_server.requestCount(QStringLiteral("/core.json")) == 1; }, 5000));
    QTest::qWait(200);
    QCOMPARE(status(), QStringLiteral("●  正在获取安装内容信息..."));
    m_server.setResponse(QStringLiteral("/broken.json"), TestResponse::ok("{nope"));
    makePage(QStringLiteral("/broken.json"));
    QVERIFY(QTest::qWaitFor([this] { return status().startsWith(QStringLiteral("●  软件文件清单解析失败：")); },
                            5000));
    // An installed product skips the pre-read altogether.
    m_server.clearRecords();
    QVERIFY(!m_fixture.installProduct(m_fixture.path(QStringLiteral("Installed/TandrelLoom"))).isEmpty());
    makePage(QStringLiteral("/broken.json"));
    QTest::qWait(200);
    QCOMPARE(m_server.requestCount(QStringLiteral("/broken.json")), 0);
    QVERIFY(m_page->browseButton()->isHidden());
}

LOOM_WIDGET_TEST_MAIN(InstallConfirmPageTest)
#include "tst_installconfirmpage.moc"
