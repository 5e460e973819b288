/*
 * Pins the fixed identity of the product: how a name is reduced to a key, the exact application
 * and resource names, whether the registry is available, and the addresses set by the build. The
 * functions are static and are called with no set-up, so the slots don't depend on each other's
 * order.
 */
#include "app/productprofile.h"
#include "tests/support/temporaryhome.h"
#include "tests/support/testmain.h"

#include <QCoreApplication>
#include <QUrl>
#include <QtTest>

class ProductProfileTest : public QObject
{
    Q_OBJECT

private slots:
    void productKey_data();
    void productKey();
    void appNameIsCaseSensitive();
    void registryAvailability();
    void addressesAreBuildSettings();
};

void ProductProfileTest::productKey_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("key");
    QTest::newRow("plain") << QStringLiteral("TandrelLoom") << QStringLiteral("tandrelloom");
    // Blanks, '-', '_' and '.' go, letters are lowered and digits stay: " Tandrel-Loom_2.0 " gives
    // "tandrelloom20".
    QTest::newRow("spaces and punctuation") << QStringLiteral(" Tandrel-Loom_2.0 ") << QStringLiteral("tandrelloom20");
    QTest::newRow("nothing left") << QStringLiteral("--- ..") << QString();
    QTest::newRow("non-ASCII letters kept") << QStringLiteral("Ärger 织机") << QStringLiteral("ärger织机");
}

void ProductProfileTest::productKey()
{
    QFETCH(QString, text);
    QFETCH(QString, key);
    QCOMPARE(ProductProfile::normalizeProductKey(text), key);
}

void ProductProfileTest::appNameIsCaseSensitive()
{
    QVERIFY(ProductProfile::isProductAppName(QStringLiteral("TandrelLoom")));
    QVERIFY(!ProductProfile::isProductAppName(QStringLiteral("tandrelloom")));
    QVERIFY(!ProductProfile::isProductAppName(QStringLiteral("TandrelLoom ")));
    QCOMPARE(ProductProfile::downloaderApplicationName(), QStringLiteral("TandrelLoomDownloader"));
    QCOMPARE(ProductProfile::deviceCatalogResource(), QStringLiteral(":/Devices/TandrelLoom.json"));
}

void ProductProfileTest::registryAvailability()
{
    // The marker text shows that a successful call leaves the caller's error string alone.
    QString error = QStringLiteral("untouched");
    QVERIFY(ProductProfile::loomRegistryAvailable(&error));
    QCOMPARE(error, QStringLiteral("untouched"));
    // The error pointer is optional.
    QVERIFY(ProductProfile::loomRegistryAvailable(nullptr));
}

void ProductProfileTest::addressesAreBuildSettings()
{
    const QUrl manifest(ProductProfile::updateManifestUrl());
    QVERIFY(manifest.isValid());
    // An address without a host can still be a valid QUrl, so the host is checked separately.
    QVERIFY(!manifest.host().isEmpty());
    // Only the end of each address is compared, which leaves the host free to change with the
    // build settings.
    QVERIFY(ProductProfile::updateManifestUrl().endsWith(QLatin1String("/Loom/LoomInternalVersion/update-manifest.json")));
    QVERIFY(ProductProfile::versionCheckUrl().endsWith(QLatin1String("/Loom/release/app-version-check-Windows.json")));
    QVERIFY(ProductProfile::profileDataUrl().endsWith(QLatin1String("/Corvelle/Profile/corvelleProfileData.json")));
    // The manifest address is set, so it is the default source.
    QCOMPARE(ProductProfile::defaultManifestSource(), ProductProfile::updateManifestUrl());
}

LOOM_TEST_MAIN(ProductProfileTest)
#include "tst_productprofile.moc"
