#include "net/documentsignature.h"
#include "net/downloadmanager.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"
#include "update/manifestupdatebackend.h"
#include "wizard/unattendedinstall.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

// The unattended install's command line and device choice; the install
// itself runs end to end in tst_e2e_install.
class UnattendedInstallTest : public QObject
{
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
    void deviceSelection();
    void signedConfigurationIsCheckedBeforeUse_data();
    void signedConfigurationIsCheckedBeforeUse();

private:
    TestFunctionHome m_home;
};

void UnattendedInstallTest::arguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error"); // empty: accepted
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<bool>("detect");
    QTest::addColumn<QString>("language");
    const QString install = QStringLiteral("--install");
    const QString dir = QStringLiteral("--dir");
    QTest::newRow("folder only") << QStringList{install, dir, "/opt/x"} << QString() << "/opt/x" << QStringList()
                                 << false << QString();
    QTest::newRow("ids, trimmed") << QStringList{install, dir, "/opt/x", "--devices", " LoomM3 , LoomK87"} << QString()
                                  << "/opt/x" << QStringList{"LoomM3", "LoomK87"} << false << QString();
    QTest::newRow("detect and language") << QStringList{install, "--detect", "--language", "de", dir, "/x"}
                                         << QString() << "/x" << QStringList() << true << "de";
    QTest::newRow("no folder") << QStringList{install, "--detect"} << "--dir PATH is required." << "" << QStringList()
                               << false << "";
    QTest::newRow("folder without value") << QStringList{install, dir} << "--dir needs a value." << ""
                                          << QStringList() << false << "";
    QTest::newRow("option as value") << QStringList{install, dir, "--detect"} << "--dir needs a value." << ""
                                     << QStringList() << false << "";
    QTest::newRow("empty id") << QStringList{install, dir, "/x", "--devices", "LoomM3,,LoomK87"}
                              << "--devices has an empty device id." << "" << QStringList() << false << "";
    QTest::newRow("both") << QStringList{install, dir, "/x", "--devices", "LoomM3", "--detect"}
                          << "--devices and --detect exclude each other." << "" << QStringList() << false << "";
    QTest::newRow("unknown option") << QStringList{install, dir, "/x", "--silent"} << "Unknown option: --silent"
                                    << "" << QStringList() << false << "";
}

void UnattendedInstallTest::arguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QFETCH(QString, folder);
    QFETCH(QStringList, ids);
    QFETCH(bool, detect);
    QFETCH(QString, language);
    UnattendedInstallOptions options;
    QString errorText;
    const bool ok = parseUnattendedInstallArguments(arguments, &options, &errorText);
    QCOMPARE(errorText, error);
    QCOMPARE(ok, error.isEmpty());
    if (!ok)
        return;
    QCOMPARE(options.installFolder, folder);
    QCOMPARE(options.deviceIds, ids);
    QCOMPARE(options.detect, detect);
    QCOMPARE(options.languageCode, language);
}

void UnattendedInstallTest::deviceSelection()
{
    DeviceCatalogEntry a;
    a.id = QStringLiteral("LoomM3");
    a.variants = {DetectionVariant{QStringLiteral("M3"), {HardwareId{0x3f1a, 0x0201}}}};
    DeviceCatalogEntry b;
    b.id = QStringLiteral("LoomK87");
    b.variants = {DetectionVariant{QStringLiteral("K87"), {HardwareId{0x3f1a, 0x0102}}}};
    const QList<DeviceCatalogEntry> catalog{a, b};

    QList<DeviceCatalogEntry> selection;
    QString error;
    QVERIFY(selectCatalogDevices(catalog, {QStringLiteral("loomk87"), QStringLiteral("LOOMM3"), QStringLiteral("LoomK87")},
                                 &selection, &error));
    QCOMPARE(deviceIds(selection), (QStringList{QStringLiteral("LoomK87"), QStringLiteral("LoomM3")}));
    QVERIFY(!selectCatalogDevices(catalog, {QStringLiteral("LoomM3"), QStringLiteral("LoomX")}, &selection, &error));
    QCOMPARE(error, QStringLiteral("Unknown device id: LoomX (known: LoomM3,LoomK87)"));

    const auto onlyK87 = [](uint vid, uint pid) { return vid == 0x3f1a && pid == 0x0102; };
    QCOMPARE(deviceIds(connectedCatalogDevices(catalog, onlyK87)), QStringList{QStringLiteral("LoomK87")});
    QCOMPARE(connectedCatalogDevices(catalog, [](uint, uint) { return false; }).size(), 0);
}

void UnattendedInstallTest::signedConfigurationIsCheckedBeforeUse_data()
{
    QTest::addColumn<QString>("variant");
    QTest::newRow("signed") << "signed";
    QTest::newRow("changed after signing") << "tampered";
    QTest::newRow("no signature") << "missing";
}

// With a trusted key the configuration counts only with its signature, as in
// the wizard: a refused one downloads no pack and fails the run.
void UnattendedInstallTest::signedConfigurationIsCheckedBeforeUse()
{
    QFETCH(QString, variant);
    QVERIFY(m_home.start());
    const auto stopHome = qScopeGuard([this] { m_home.stop(); });
    TestServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QByteArray key;
    QString publicKey;
    QVERIFY(generateSigningKey(&key, &publicKey, nullptr));
    QVERIFY(addTrustedDocumentKey(publicKey, nullptr));
    const auto untrust = qScopeGuard([] { resetTrustedDocumentKeys(); });
    const QString packUrl = server.httpUrl(QStringLiteral("/packs/a.zip")).toString();
    QByteArray document = "{\"ProfileData\": {\"A\": {\"fileURL\": \"" + packUrl.toUtf8()
                          + "\", \"md5\": \"0123456789abcdef0123456789abcdef\"}}}";
    QByteArray signature;
    QVERIFY(signDocument(document, key, &signature, nullptr));
    if (variant == QLatin1String("tampered"))
        document.replace("ProfileData", "ProfileDatA");
    server.setResponse(QStringLiteral("/profile.json"), TestResponse::ok(document));
    server.setResponse(QStringLiteral("/profile.json.sig"),
                       variant == QLatin1String("missing") ? TestResponse::error(404) : TestResponse::ok(signature));
    server.setResponse(QStringLiteral("/packs/a.zip"), TestResponse::error(404));
    server.setResponse(QStringLiteral("/manifest.json"), TestResponse::error(404));

    DownloadManager manager;
    ManifestUpdateBackend backend;
    UnattendedInstall install(&manager, &backend,
                              {server.httpUrl(QStringLiteral("/manifest.json")).toString(),
                               server.httpUrl(QStringLiteral("/profile.json")).toString()});
    QStringList reasons;
    connect(&install, &UnattendedInstall::reason, this, [&reasons](const QString &text) { reasons << text; });
    QSignalSpy finished(&install, &UnattendedInstall::finished);
    DeviceCatalogEntry device;
    device.id = QStringLiteral("a");
    device.name = QStringLiteral("A");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    install.start({device}, folder.path());
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().first().toInt(), 1); // the core's manifest is missing in every case
    QVERIFY(backend.waitForFinished(5000));
    const bool refused = variant != QLatin1String("signed");
    QCOMPARE(server.requestCount(QStringLiteral("/packs/a.zip")), refused ? 0 : 1);
    bool signatureReason = false;
    for (const QString &reason : qAsConst(reasons))
        signatureReason = signatureReason || reason.startsWith(QStringLiteral("资源包配置签名校验失败："));
    QVERIFY2(signatureReason == refused, qPrintable(reasons.join(QLatin1Char('\n'))));
}

LOOM_TEST_MAIN(UnattendedInstallTest)
#include "tst_unattendedinstall.moc"
