/*
 * Runs startInstalledProduct against temporary install folders. The success case writes a
 * recording program into the product's folder, starts it through several spellings of the base
 * path, and compares the folder it reports in a marker file with the install folder. The failure
 * case passes a base folder holding no product and expects false.
 */
#include "app/productprofile.h"
#include "tests/support/testmain.h"
#include "tests/ui/recordingproduct.h"
#include "ui/update/productlaunch.h"
#include "update/updatearguments.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class ProductLaunchTest : public QObject
{
    Q_OBJECT

private slots:
    void startsTheProductOfARelativeInstallDirectory_data();
    void startsTheProductOfARelativeInstallDirectory();
    void missingProgramIsNotStarted();
};

void ProductLaunchTest::startsTheProductOfARelativeInstallDirectory_data()
{
    QTest::addColumn<QString>("basePath");
    QTest::newRow("relative") << QStringLiteral("sub/base");
    QTest::newRow("dot-relative, trailing slash") << QStringLiteral("./sub/base/");
    // An empty path stands for the absolute one, because the temporary folder is known only once
    // the test body runs.
    QTest::newRow("absolute") << QString();
}

// The product records where it ran; the downloader was started with a base
// folder relative to its working folder, as a command line may give it.
void ProductLaunchTest::startsTheProductOfARelativeInstallDirectory()
{
    QFETCH(QString, basePath);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString installDirectory = work.filePath(QStringLiteral("sub/base/") + ProductProfile::productAppName());
    QVERIFY(QDir().mkpath(installDirectory));
    const QString program = QDir(installDirectory).filePath(ProductProfile::productExecutableName());
    const QString marker = work.filePath(QStringLiteral("started.txt"));
    QFile script(program);
    QVERIFY(script.open(QIODevice::WriteOnly));
    QVERIFY(script.write(recordingProductProgram(marker)) > 0);
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));

    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    ManifestUpdateParameters parameters;
    parameters.installBasePath = basePath.isEmpty() ? work.filePath(QStringLiteral("sub/base")) : basePath;
    const bool started = startInstalledProduct(parameters, true);
    // The current folder belongs to the whole process. It is put back before started is checked,
    // since a failing QVERIFY returns at once and would leave the next rows in a folder that is
    // being deleted.
    QVERIFY(QDir::setCurrent(previous));
    QVERIFY(started);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    QFile result(marker);
    // The marker can exist before its text is written, so existence alone is not enough to read
    // it.
    QTRY_VERIFY_WITH_TIMEOUT(result.size() > 0, 10000);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(QDir(QString::fromLocal8Bit(result.readAll().trimmed())).canonicalPath(),
             QDir(installDirectory).canonicalPath());
}

void ProductLaunchTest::missingProgramIsNotStarted()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    ManifestUpdateParameters parameters;
    parameters.installBasePath = work.path();
    QVERIFY(!startInstalledProduct(parameters, true));
}

LOOM_TEST_MAIN(ProductLaunchTest)
#include "tst_productlaunch.moc"
