/*
 * Drives the install confirmation page against a local HTTP server and checks what its status
 * line, its Next button and the flow behind it report for different answers. A typical test sets
 * the responses, lets makePage() stack a download manager, an install flow and the page, gives the
 * flow its devices and calls loadInstallContent(). The configuration then yields a list of packs
 * and Next is enabled, while size probes for the pack addresses may still be running. Held or
 * delayed responses keep a probe open long enough to look at that state. Teardown goes page, flow,
 * manager, because each was built on a pointer to the next.
 */
#include "net/documentsignature.h"
#include "net/downloadmanager.h"
#include "tests/support/testserver.h"
#include "tests/support/widgettestmain.h"
#include "tests/ui/wizard/wizardfixture.h"
#include "ui/wizard/installconfirmpage.h"
#include "wizard/installflow.h"
#include "wizard/resourcepackconfig.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Two different digests in the form an entry needs, 32 hex digits. They are not computed from a
// served body; configurationOutcome_data() cuts one to 31 digits to get an unusable entry.
const QString kMd5A = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kMd5B = QStringLiteral("fedcba9876543210fedcba9876543210");

// Sets just these three fields; the others keep their defaults. With no profiles given, a match
// has to come from the id or the name, as in configurationOutcome().
DeviceCatalogEntry device(const QString &id, const QString &name, const QStringList &profiles = {})
{
    DeviceCatalogEntry entry;
    entry.id = id;
    entry.name = name;
    entry.resolvedProfiles = profiles;
    return entry;
}

// Builds the JSON value of one configuration entry. Both values go into a single arg() call, which
// substitutes in one pass, so a percent sequence inside the URL is not taken for a placeholder.
// Nothing is escaped: the arguments must not contain quotes or backslashes.
QByteArray pack(const QString &url, const QString &md5)
{
    return QStringLiteral("{\"fileURL\": \"%1\", \"md5\": \"%2\"}").arg(url, md5).toUtf8();
}

} // namespace

// Qt Test calls init() before each test function and before each data row, so a test begins
// without a page and adds its own responses to the server.
class InstallConfirmPageTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void twoVariantsTwoPacks();

    // A _data slot is no test of its own: Qt Test calls it to fill the rows for the function of
    // the same name without the suffix.
    void configurationOutcome_data();
    void configurationOutcome();
    void sharedAddressProbedOnce();
    void jobConfiguredWhileProbingLearnsTheSize();
    void lastSizeFailureShowsPartialText();
    void noDevicesEnablesNextAtOnce();
    void lateAnswersOfCancelledProbesIgnored();
    void coreManifestFailureReported();
    void signedConfigurationIsCheckedBeforeUse_data();
    void signedConfigurationIsCheckedBeforeUse();

private:
    // Needs a page from makePage(); after init() the pointer is null.
    QString status() const { return m_page->statusLabel()->text(); }
    void makePage(const QString &coreManifestPath = QStringLiteral("/core.json"));
    bool waitForConfiguration();

    WizardFixture m_fixture;
    TestServer m_server;
    // Declared in order of dependency. Members are destroyed last to first, so the page goes
    // before the flow and the flow before the manager, also when a failed check leaves a test
    // early.
    QScopedPointer<DownloadManager> m_manager;
    QScopedPointer<InstallFlow> m_flow;
    QScopedPointer<InstallConfirmPage> m_page;
};

void InstallConfirmPageTest::init()
{
    // The previous test may have left its objects behind. They go in reverse order of
    // construction, before the server they talk to is restarted.
    m_page.reset();
    m_flow.reset();
    m_manager.reset();
    QVERIFY(m_fixture.start());
    m_server.stop();
    QVERIFY(m_server.start());
    // The tests compare request counts as absolute numbers, so each one has to start from zero.
    m_server.clearRecords();
    // A valid core manifest: its outcome leaves the status line to the configuration.
    m_server.setResponse(QStringLiteral("/core.json"),
                         TestResponse::ok(R"({"apps": {"TandrelLoom": {"files": [], "releaseId": 1,)"
                                          R"( "manifestVersion": 1, "downURL": "http://127.0.0.1:1/pool/"}}})"));
}

// Builds a fresh manager, flow and page for the running server. Responses for the core manifest
// must be set before the call, because the manifest is requested without loadInstallContent(); the
// profile data is not read until that call. May be used several times in one test.
void InstallConfirmPageTest::makePage(const QString &coreManifestPath)
{
    InstallContentSources sources;
    sources.coreManifestUrl = m_server.httpUrl(coreManifestPath).toString();
    sources.profileDataUrl = m_server.httpUrl(QStringLiteral("/profile.json")).toString();
    // Page and flow must be gone before the next reset deletes the manager the old flow points to.
    m_page.reset();
    m_flow.reset();
    m_manager.reset(new DownloadManager);
    m_flow.reset(new InstallFlow(m_manager.data(), sources));
    m_page.reset(new InstallConfirmPage(m_flow.data()));
}

// Runs the event loop until Next is enabled, or returns false after 5 seconds. It returns at once
// if Next is already enabled, so on a second arrival it depends on loadInstallContent() disabling
// the button before it returns.
bool InstallConfirmPageTest::waitForConfiguration()
{
    return QTest::qWaitFor([this] { return m_page->nextButton()->isEnabled(); }, 5000);
}







// Detection found two connected variants: each brings its own pack; an
// alias that leads to a key already used for the device adds nothing.
void InstallConfirmPageTest::twoVariantsTwoPacks()
{
    // A response held open never completes, so the size stays pending while the checks below run.
    TestResponse held;
    held.holdOpen = true;
    m_server.setResponse(QStringLiteral("/held.zip"), held);
    const QString url = m_server.httpUrl(QStringLiteral("/held.zip")).toString();
    m_server.setResponse(QStringLiteral("/profile.json"),
                         TestResponse::ok("{\"Loom K87\": " + pack(url, kMd5A) + ", \"Loom K87W\": " + pack(url, kMd5B)
                                          + "}"));
    makePage();
    // "Loom K87" finds the first key and "Loom K87 Wireless" finds "Loom K87W". "LOOM K87" differs
    // from the first by case alone and leads to the same key again, so three profiles give two
    // packs.
    m_flow->setDevices({device(QStringLiteral("LoomK87"), QStringLiteral("Loom K87"),
                               {QStringLiteral("Loom K87"), QStringLiteral("Loom K87 Wireless"),
                                QStringLiteral("LOOM K87")})});
    m_flow->loadInstallContent();
    QVERIFY(waitForConfiguration());
    QCOMPARE(m_flow->packs().size(), 2);
    QCOMPARE(m_flow->packs().at(0).profileKey, QStringLiteral("Loom K87"));
    QCOMPARE(m_flow->packs().at(1).profileKey, QStringLiteral("Loom K87W"));
    // Both packs share one address, so one size is outstanding, and the device is named once
    // although it matched twice.
    QCOMPARE(m_flow->pendingSizeUrls(), QStringList{url});
    QCOMPARE(m_flow->matchedDeviceNames(), QStringList{QStringLiteral("Loom K87")});
    m_page.reset();
}








// Rows pair a configuration document with the status text, the matched keys in device order and
// the failure flag.
void InstallConfirmPageTest::configurationOutcome_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("profileKeys");
    QTest::addColumn<bool>("configurationFailed"); // no packs by failure, not by match
    // The rows are built before init() starts the server for them, so the address is not known
    // yet; the test puts the real one in place of this marker.
    const QString url = QStringLiteral("@URL@");
    QTest::newRow("ProfileData not an object") << QByteArray(R"({"ProfileData": 5})")
                                               << "●  资源包配置中未找到 ProfileData。" << QStringList() << true;
    QTest::newRow("invalid JSON") << QByteArray("[1, 2") << "●  资源包配置 JSON 格式无效。" << QStringList() << true;
    // An empty array is well-formed JSON, but the top level must be an object, so it gets the same
    // text as a broken document.
    QTest::newRow("array") << QByteArray("[]") << "●  资源包配置 JSON 格式无效。" << QStringList() << true;
    // Without a ProfileData member the top-level object itself serves as the map. "weft-60"
    // matches "Weft 60" and "LOOM K7" matches "Loom K7"; the status shows the device names, while
    // the packs keep the keys as the document spells them.
    QTest::newRow("bare map, case and hyphen")
        << QByteArray("{\"weft-60\": " + pack(url, kMd5A) + ", \"LOOM K7\": " + pack(url, kMd5B) + "}")
        << "●  已匹配以下设备的资源包：Weft 60、Loom K7" << QStringList{"weft-60", "LOOM K7"} << false;
    // With 31 digits the entry for Weft 60 yields no pack. Loom K7 still gets its own, and the
    // status names just the device left without one. This is a partial match, not a failure of the
    // configuration.
    QTest::newRow("unusable MD5 leaves the device unmatched")
        << QByteArray("{\"ProfileData\": {\"Weft60\": " + pack(url, kMd5A.left(31)) + ", \"Loom K7\": "
                      + pack(url, kMd5B) + "}}")
        << "●  以下设备未找到资源包：Weft 60" << QStringList{"Loom K7"} << false;
    // The document was read correctly, so the failure flag stays false although there are no
    // packs.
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
    // Checked before the event loop runs again: loadInstallContent() itself must disable Next and
    // set the reading text, not the later reply.
    QVERIFY(!m_page->nextButton()->isEnabled());
    QCOMPARE(status(), QStringLiteral("●  正在读取设备资源包配置..."));
    QVERIFY(waitForConfiguration());
    QStringList keys;
    for (const ResourcePackEntry &entry : m_flow->packs())
        keys.append(entry.profileKey);
    QCOMPARE(keys, profileKeys);
    QCOMPARE(status(), expected);
    // An empty pack list alone does not tell a failed read from a document without a match; this
    // flag does.
    QCOMPARE(m_flow->packConfigurationFailed(), configurationFailed);
    m_page.reset();
}

// The three variants differ in what the server offers beside the same signed content: a matching
// signature, one that no longer fits, or none.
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
    // Trusted keys outlive this function. The guard also runs when a check returns early;
    // otherwise the tests that follow, which serve no signature, would have their configurations
    // refused.
    const auto untrust = qScopeGuard([] { resetTrustedDocumentKeys(); });
    TestResponse held;
    held.holdOpen = true;
    m_server.setResponse(QStringLiteral("/held.zip"), held);
    QByteArray document = "{\"ProfileData\": {\"A\": " + pack(m_server.httpUrl(QStringLiteral("/held.zip")).toString(), kMd5A) + "}}";
    QByteArray signature;
    QVERIFY(signDocument(document, key, &signature, nullptr));
    // Changed after signing. The text keeps its length and stays well-formed JSON, so the refusal
    // has to come from the signature and not from the parser.
    if (variant == QLatin1String("tampered"))
        document.replace("ProfileData", "ProfileDatA");
    m_server.setResponse(QStringLiteral("/profile.json"), TestResponse::ok(document));
    // The signature is fetched from the address of the configuration with ".sig" appended.
    m_server.setResponse(QStringLiteral("/profile.json.sig"),
                         variant == QLatin1String("missing") ? TestResponse::error(404) : TestResponse::ok(signature));
    makePage();
    m_flow->setDevices({device(QStringLiteral("a"), QStringLiteral("A"))});
    m_flow->loadInstallContent();
    QVERIFY(waitForConfiguration());
    QVERIFY2(status().startsWith(expected), qPrintable(status()));
    // A refused document must contribute no pack, even though its entry for A is complete.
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
    // Two entries with different MD5s but the same address count as one outstanding size.
    QCOMPARE(m_flow->pendingSizeUrls(), QStringList{packUrl});
    QVERIFY(QTest::qWaitFor([this] { return m_flow->pendingSizeUrls().isEmpty(); }, 5000));
    for (const ResourcePackEntry &entry : m_flow->packs())
        QCOMPARE(entry.sizeBytes, qint64(1234));
    // One request served both entries, and as no size failed, the status keeps the text of the
    // match.
    QCOMPARE(m_server.requestCount(QStringLiteral("/packs/shared.zip")), 1);
    QCOMPARE(status(), QStringLiteral("●  已匹配以下设备的资源包：A、B"));
}

// Next before the probe answered: the job's pack waits as probing and takes
// the size when it arrives, so the progress has its total.
void InstallConfirmPageTest::jobConfiguredWhileProbingLearnsTheSize()
{
    const QString url = m_server.httpUrl(QStringLiteral("/packs/slow.zip")).toString();
    TestResponse delayed = TestResponse::ok(QByteArray(50, 's'));
    // Holding back the headers for 400 ms leaves time to configure the job while the size is
    // unknown.
    delayed.headerDelayMs = 400;
    m_server.setResponse(QStringLiteral("/packs/slow.zip"), delayed);
    m_server.setResponse(QStringLiteral("/profile.json"), TestResponse::ok("{\"A\": " + pack(url, kMd5A) + "}"));
    makePage();
    m_flow->setDevices({device(QStringLiteral("a"), QStringLiteral("A"))});
    m_flow->loadInstallContent();
    QVERIFY(waitForConfiguration());
    QCOMPARE(m_flow->pendingSizeUrls(), QStringList{url});
    // Called on purpose before the probe has answered, as when the user presses Next early. The
    // pack is then Probing with a total of -1, meaning not known; the 50-byte answer turns it into
    // Pending with a total of 50.
    m_flow->configurePreparedJob();
    QCOMPARE(m_flow->job().pack(url).state, PackState::Probing);
    QCOMPARE(m_flow->job().pack(url).total, qint64(-1));
    QVERIFY(QTest::qWaitFor([this] { return m_flow->pendingSizeUrls().isEmpty(); }, 5000));
    QCOMPARE(m_flow->job().pack(url).state, PackState::Pending);
    QCOMPARE(m_flow->job().pack(url).total, qint64(50));
}

// One size arrives and one fails. The failure is delayed by 300 ms so that it comes last, and the
// status must still change from the match text to the partial one.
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
    // The failed pack stays in the list with the size unknown (-1), and the failure does not take
    // Next away.
    QCOMPARE(m_flow->packs().at(1).sizeBytes, qint64(-1));
    QVERIFY(m_page->nextButton()->isEnabled());
}

void InstallConfirmPageTest::noDevicesEnablesNextAtOnce()
{
    makePage();
    m_flow->loadInstallContent();
    // No wait before this check: without devices there is no reply to wait for, so Next must be
    // enabled by the call itself.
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

    // The served document still knows A alone, so the second arrival with B ends without packs
    // while the probe for A is unanswered.
    m_flow->setDevices({device(QStringLiteral("b"), QStringLiteral("B"))});
    m_flow->loadInstallContent();
    QVERIFY(waitForConfiguration());
    QVERIFY(m_flow->packs().isEmpty());
    // Longer than the 400 ms delay, so the answer to the first probe would have come by now and
    // had its chance to alter the status.
    QTest::qWait(600);
    QCOMPARE(status(), QStringLiteral("●  所选设备没有可用的资源包配置：B"));
}

// Covers the core manifest, which is requested as soon as flow and page are built;
// loadInstallContent() is not called here.
void InstallConfirmPageTest::coreManifestFailureReported()
{
    // A manifest that parses leaves the page as it was.
    makePage();
    QVERIFY(QTest::qWaitFor([this] { return m_server.requestCount(QStringLiteral("/core.json")) == 1; }, 5000));
    // The count rises when the request reaches the server. The extra time lets the answer come
    // back and be handled before the status is compared.
    QTest::qWait(200);
    QCOMPARE(status(), QStringLiteral("●  正在获取安装内容信息..."));
    m_server.setResponse(QStringLiteral("/broken.json"), TestResponse::ok("{nope"));
    makePage(QStringLiteral("/broken.json"));
    QVERIFY(QTest::qWaitFor([this] { return status().startsWith(QStringLiteral("●  软件文件清单解析失败：")); },
                            5000));
    // An installed product skips the pre-read altogether.
    m_server.clearRecords();
    // The product must be in place before makePage(), because the new flow and page find it while
    // being built. The records were cleared since the page before this one had already asked for
    // the same address.
    QVERIFY(!m_fixture.installProduct(m_fixture.path(QStringLiteral("Installed/TandrelLoom"))).isEmpty());
    makePage(QStringLiteral("/broken.json"));
    QTest::qWait(200);
    QCOMPARE(m_server.requestCount(QStringLiteral("/broken.json")), 0);
    QVERIFY(m_page->browseButton()->isHidden());
}

// The moc include follows because the Q_OBJECT class is defined in a .cpp file; without it the
// code of its meta-object would be missing at link time.
LOOM_WIDGET_TEST_MAIN(InstallConfirmPageTest)
#include "tst_installconfirmpage.moc"
