/*
 * Runs the unattended install from its arguments to its log. The first two tests call the argument
 * parser and the device choice directly. The other two start a local HTTP server, register
 * manifest, configuration and pack on it, run an UnattendedInstall through a DownloadManager and
 * wait for its finished signal, whose argument is the exit code. One of them varies the signature
 * of the configuration; the other follows the install with an update and then searches the log
 * file. Both need the temporary home started before anything else, and the backend finished before
 * the local objects go away.
 */
#include "app/productprofile.h"
#include "app/runlog.h"
#include "net/documentsignature.h"
#include "net/downloadmanager.h"
#include "tests/device/archivefixtures.h"
#include "tests/support/testfiles.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"
#include "tests/support/testserver.h"
#include "update/manifestupdatebackend.h"
#include "wizard/unattendedinstall.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

// The unattended install's command line and device choice, its signed
// configuration, and what an install and an update write into the run log;
// the install itself runs end to end in tst_e2e_install.
class UnattendedInstallTest : public QObject
{
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
    void deviceSelection();
    void signedConfigurationIsCheckedBeforeUse_data();
    void signedConfigurationIsCheckedBeforeUse();
    void runLogKeepsNoAddressTokenOrUserName();

private:
    // Started at the top of each test that downloads and stopped by a scope guard, so that a
    // failed check, which returns early, stops it too.
    TestFunctionHome m_home;
};

// A row has to fill every column, so the refused ones end in placeholders that are not compared.
// Options may come in any order, as the row with --dir at the end shows.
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
    // A word starting with dashes is not taken as the folder, so a forgotten path is reported and
    // does not install into a folder called "--detect".
    QTest::newRow("option as value") << QStringList{install, dir, "--detect"} << "--dir needs a value." << ""
                                     << QStringList() << false << "";
    // An empty id between two commas is an error and is not skipped, unlike blanks around an id,
    // which are trimmed.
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
    // The text is compared before the result, so a mismatch shows the actual message. On success
    // it must be empty, and the next line ties the result to that.
    QCOMPARE(errorText, error);
    QCOMPARE(ok, error.isEmpty());
    // After a refusal the contents of options are not checked, so callers should not count on
    // them.
    if (!ok)
        return;
    QCOMPARE(options.installDirectory, folder);
    QCOMPARE(options.deviceIds, ids);
    QCOMPARE(options.detect, detect);
    QCOMPARE(options.languageCode, language);
}

// Ids are matched without regard to case, the result follows the order asked for, and a repeated
// id counts once: three ids in give two devices out. A single unknown id fails the whole call, and
// the error lists the known ids in catalog order.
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

    // Only the pair of LoomK87 is reported as connected, so the device sharing its vendor id must
    // be left out.
    const auto onlyK87 = [](uint vid, uint pid) { return vid == 0x3f1a && pid == 0x0102; };
    QCOMPARE(deviceIds(connectedCatalogDevices(catalog, onlyK87)), QStringList{QStringLiteral("LoomK87")});
    QCOMPARE(connectedCatalogDevices(catalog, [](uint, uint) { return false; }).size(), 0);
}

// The three cases differ only in what the server hands out: the signed document with its
// signature, a changed document with the old signature, or the document with a 404 in place of the
// signature.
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
    // Local objects go in reverse order, so the guard declared right after this stops the home
    // only once the install, the manager and the server are gone.
    QVERIFY(m_home.start());
    const auto stopHome = qScopeGuard([this] { m_home.stop(); });
    TestServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QByteArray key;
    QString publicKey;
    QVERIFY(generateSigningKey(&key, &publicKey, nullptr));
    QVERIFY(addTrustedDocumentKey(publicKey, nullptr));
    // Trusted keys outlast this function. The run log test serves its configuration unsigned, so a
    // key left behind would make it fail.
    const auto untrust = qScopeGuard([] { resetTrustedDocumentKeys(); });
    const QString packUrl = server.httpUrl(QStringLiteral("/packs/a.zip")).toString();
    // The MD5 only has to be well formed for the pack to be requested; the server answers that
    // request with 404, so it is not compared with any content.
    QByteArray document = "{\"ProfileData\": {\"A\": {\"fileURL\": \"" + packUrl.toUtf8()
                          + "\", \"md5\": \"0123456789abcdef0123456789abcdef\"}}}";
    QByteArray signature;
    // The signature is made over the exact bytes of the document, before the tampered case alters
    // them.
    QVERIFY(signDocument(document, key, &signature, nullptr));
    // One letter changes and the length stays the same, so the JSON is still readable and the old
    // signature no longer fits.
    if (variant == QLatin1String("tampered"))
        document.replace("ProfileData", "ProfileDatA");
    server.setResponse(QStringLiteral("/profile.json"), TestResponse::ok(document));
    // The signature is fetched from the configuration's own address with ".sig" added.
    server.setResponse(QStringLiteral("/profile.json.sig"),
                       variant == QLatin1String("missing") ? TestResponse::error(404) : TestResponse::ok(signature));
    server.setResponse(QStringLiteral("/packs/a.zip"), TestResponse::error(404));
    server.setResponse(QStringLiteral("/manifest.json"), TestResponse::error(404));

    DownloadManager manager;
    // The first address is that of the core's manifest, the second that of the pack configuration.
    // The install uses the manager, which is declared before it and so outlives it.
    UnattendedInstall install(&manager,
                              {server.httpUrl(QStringLiteral("/manifest.json")).toString(),
                               server.httpUrl(QStringLiteral("/profile.json")).toString()});
    QStringList reasons;
    connect(&install, &UnattendedInstall::reason, this, [&reasons](const QString &text) { reasons << text; });
    // The spy has to exist before start(), or an early signal would be lost.
    QSignalSpy finished(&install, &UnattendedInstall::finished);
    DeviceCatalogEntry device;
    device.id = QStringLiteral("a");
    device.name = QStringLiteral("A");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    install.start({device}, folder.path());
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().first().toInt(), 1); // the core's manifest is missing in every case
    // The finished signal does not mean that the backend has come to rest; wait for it before the
    // folder and the manager are destroyed.
    QVERIFY(install.flow()->backend()->waitForFinished(5000));
    const bool refused = variant != QLatin1String("signed");
    // The request count shows whether the configuration was used: one attempt at the pack when it
    // was accepted, none when it was refused.
    QCOMPARE(server.requestCount(QStringLiteral("/packs/a.zip")), refused ? 0 : 1);
    bool signatureReason = false;
    // The exit code is 1 in all three cases, so the reason text has to tell them apart. Only the
    // fixed beginning is compared.
    for (const QString &reason : qAsConst(reasons))
        signatureReason = signatureReason || reason.startsWith(QStringLiteral("资源包配置签名校验失败："));
    // This works in both directions: a refused configuration must name its signature, and an
    // accepted one must not.
    QVERIFY2(signatureReason == refused, qPrintable(reasons.join(QLatin1Char('\n'))));
}

namespace {

// One release of the core software for the sync: {"apps": {app: release}}.
QByteArray coreManifest(const FileTree &files, const QString &poolUrl, int releaseId, const QString &version)
{
    // Each file is listed with its path, size and SHA-256, computed from the same bytes the server
    // hands out, so the checks after the download can succeed.
    QJsonArray list;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        list.append(QJsonObject{{QStringLiteral("path"), it.key()},
                                {QStringLiteral("size"), double(it.value().size())},
                                {QStringLiteral("sha256"), sha256Hex(it.value())}});
    }
    // File paths are relative to downURL: with a pool address ending in "/pool/1/", lib/core.dll
    // is fetched from /pool/1/lib/core.dll. The address must therefore end in a slash.
    const QJsonObject release{{QStringLiteral("files"), list},
                              {QStringLiteral("releaseId"), releaseId},
                              {QStringLiteral("manifestVersion"), 1},
                              {QStringLiteral("LatestVersion"), version},
                              {QStringLiteral("downURL"), poolUrl}};
    return QJsonDocument(QJsonObject{{QStringLiteral("apps"), QJsonObject{{ProductProfile::productAppName(), release}}}})
        .toJson();
}

// A ZIP written by Python's zipfile, not by our own code.
// A pack holding PackA/profile.json, written by the archive fixture's ZIP writer.
QByteArray packArchive(const QString &folder)
{
    // A failure is logged and gives an empty array, which the caller checks before serving the
    // pack.
    QString error;
    if (!makeTestArchives(folder, &error)) {
        qWarning().noquote() << error;
        return QByteArray();
    }
    return readFile(folder + QStringLiteral("/pack-a.zip"));
}

} // namespace

// An install of the core and a pack, then an update, from addresses that carry
// a user name, a password and a token: none of them, and no address, reaches
// the run log, though every step logged its work.
void UnattendedInstallTest::runLogKeepsNoAddressTokenOrUserName()
{
    QVERIFY(m_home.start());
    const auto stopHome = qScopeGuard([this] { m_home.stop(); });
    TestServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    const QString user = QStringLiteral("loomuser7");
    const QString password = QStringLiteral("pw-s3cr3t");
    const QString token = QStringLiteral("tok-Q7x9");
    // The two-argument arg() fills %1 and %2 in one pass and leaves %3 to the port. User name and
    // password thus stand in every address built from base.
    const QString base = QStringLiteral("http://%1:%2@127.0.0.1:%3").arg(user, password).arg(server.httpPort());
    // The query repeats the user name and adds the token, so the log has to hide this part of an
    // address as well as the part before the host.
    const QString query = QStringLiteral("?token=%1&user=%2").arg(token, user);

    const FileTree release1{{QStringLiteral("Tandrel Loom.exe"), QByteArray("release 1 program")},
                            {QStringLiteral("lib/core.dll"), QByteArray(20000, 'c')},
                            {QStringLiteral("lib/old.dll"), QByteArray("only in release 1")}};
    // Compared with release 1, the program changes, lib/core.dll stays the same, lib/old.dll goes
    // and one file is new. The new name has a blank and non-ASCII letters, which must survive the
    // way through manifest, address and file system.
    const FileTree release2{{QStringLiteral("Tandrel Loom.exe"), QByteArray("release 2 program")},
                            {QStringLiteral("lib/core.dll"), QByteArray(20000, 'c')},
                            {QStringLiteral("资源/新 文件.txt"), QByteArray("new in release 2")}};
    // The manifest keeps its address, so a second call replaces the release on offer, while the
    // files of each release have a pool path of their own. The pool address in the manifest
    // carries the user name and password too.
    const auto serve = [&server, &base](const FileTree &files, int releaseId, const QString &version) {
        server.setResponse(QStringLiteral("/core/manifest.json"),
                           TestResponse::ok(coreManifest(files, base + QStringLiteral("/pool/%1/").arg(releaseId),
                                                         releaseId, version),
                                            "application/json"));
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            server.setResponse(QStringLiteral("/pool/%1/").arg(releaseId) + it.key(), TestResponse::ok(it.value()));
    };
    serve(release1, 1, QStringLiteral("1.0.0"));
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QByteArray pack = packArchive(work.path());
    QVERIFY(!pack.isEmpty());
    server.setResponse(QStringLiteral("/packs/a.zip"), TestResponse::ok(pack));
    // Computed from the archive actually served; with any other value the pack would fail its
    // check and the install would not end with 0.
    const QByteArray md5 = QCryptographicHash::hash(pack, QCryptographicHash::Md5).toHex();
    server.setResponse(QStringLiteral("/profile.json"),
                       TestResponse::ok("{\"ProfileData\": {\"A\": {\"fileURL\": \""
                                        + (base + QStringLiteral("/packs/a.zip") + query).toUtf8() + "\", \"md5\": \""
                                        + md5 + "\"}}}"));
    const QString folder = work.filePath(QStringLiteral("programs"));
    QString logPath;
    {
        // Declared first in the block, so it is destroyed last and the manager, the install and
        // the update backend can still log while they are taken down. The block ends before the
        // log is read.
        RunLog log(m_home.downloadDir());
        QVERIFY2(log.isActive(), qPrintable(log.errorString()));
        // The file is opened again after this object is gone, so it has to stay on disk.
        log.keepLog();
        logPath = log.filePath();

        DownloadManager manager;
        // Must come before the install starts, as this pack really arrives and is unpacked. The
        // signature test does without it because its pack request gets a 404.
        useResourceArchiveJobs(&manager);
        UnattendedInstall install(&manager,
                                  {base + QStringLiteral("/core/manifest.json") + query,
                                   base + QStringLiteral("/profile.json") + query});
        QStringList reasons;
        connect(&install, &UnattendedInstall::reason, this, [&reasons](const QString &text) { reasons << text; });
        QSignalSpy installed(&install, &UnattendedInstall::finished);
        DeviceCatalogEntry device;
        device.id = QStringLiteral("a");
        device.name = QStringLiteral("A");
        install.start({device}, folder);
        QVERIFY(installed.wait(60000));
        // Exit code 0 needs both the core and the pack; on failure the collected reasons are
        // printed.
        QVERIFY2(installed.first().first().toInt() == 0, qPrintable(reasons.join(QLatin1Char('\n'))));
        QVERIFY(install.flow()->backend()->waitForFinished(5000));
        // The archive's folder PackA has to appear directly under the manager's cache directory.
        QVERIFY(QFileInfo::exists(manager.cacheDirectory() + QStringLiteral("/PackA/profile.json")));

        // From here on the same manifest address offers release 2, which is what makes the update
        // below find something to do.
        serve(release2, 2, QStringLiteral("2.0.0"));
        ManifestUpdateBackend updateBackend;
        QSignalSpy updated(&updateBackend, &ManifestUpdateBackend::finished);
        QSignalSpy failed(&updateBackend, &ManifestUpdateBackend::failed);
        ManifestUpdateParameters parameters;
        parameters.appName = ProductProfile::productAppName();
        parameters.manifestSourceUrl = base + QStringLiteral("/core/manifest.json") + query;
        // The install was given the parent folder, and the core lies in a subfolder named after
        // the product; the update needs that subfolder itself.
        parameters.installDirectory = folder + QLatin1Char('/') + ProductProfile::productAppName();
        parameters.currentVersion = QStringLiteral("1.0.0");
        updateBackend.start(parameters);
        // Waits for either signal, so a failed update ends the wait at once and not after the full
        // minute.
        QTRY_VERIFY_WITH_TIMEOUT(!updated.isEmpty() || !failed.isEmpty(), 60000);
        // value(0) yields an empty value when no failure was recorded, where first() on an empty
        // list would not be allowed.
        QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));
        QCOMPARE(readFile(parameters.installDirectory + QStringLiteral("/资源/新 文件.txt")),
                 QByteArray("new in release 2"));
        // The backend must be at rest before it and the log are destroyed at the end of the block.
        QVERIFY(updateBackend.waitForFinished(5000));
    }
    // Every file and the pack were fetched from the addresses given.
    QCOMPARE(server.requestCount(QStringLiteral("/pool/2/资源/新 文件.txt")), 1);
    // Still one request after the update: the pack belongs to the install alone.
    QCOMPARE(server.requestCount(QStringLiteral("/packs/a.zip")), 1);
    const QString text = QString::fromUtf8(readFile(logPath));
    // The placeholder and the download message prove that addresses were logged and masked.
    // Without these two checks an empty log would pass the search below.
    QVERIFY(text.contains(QStringLiteral("<URL已隐藏>")));
    QVERIFY(text.contains(QStringLiteral("[文件更新][下载并校验完成]")));
    // The port only as an address has it: a bare number may stand in a digest.
    for (const QString &secret : {user, password, token, QStringLiteral("127.0.0.1"),
                                  QStringLiteral(":%1/").arg(server.httpPort())}) {
        // On a hit the message shows up to 400 characters around it, starting 200 before; the
        // lower limit of 0 covers a hit near the start, so one at 150 prints from the beginning.
        const int at = text.indexOf(secret);
        QVERIFY2(at < 0, qPrintable(secret + QStringLiteral(" in the log: ") + text.mid(qMax(0, at - 200), 400)));
    }
}

LOOM_TEST_MAIN(UnattendedInstallTest)
#include "tst_unattendedinstall.moc"
