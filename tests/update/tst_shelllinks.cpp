// The product's shortcuts as shell links in the user's desktop and Start-menu
// folders of the system.

#include "update/productshortcuts.h"

#include "platform/shortcutfile.h"

#include "tests/support/logcapture.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kName = QStringLiteral("Tandrel Loom");
const QString kExecutable = QStringLiteral("Tandrel Loom.exe");

// The order matters: the tests take first() as the desktop link and last() as the Start-menu link.
QStringList linkPaths()
{
    return {QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QStringLiteral("/Tandrel Loom.lnk"),
            QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation)
                + QStringLiteral("/Tandrel Loom.lnk")};
}

// Whether a link file is there, whatever its target (QFileInfo answers for
// the target of a shell link).
bool present(const QString &path)
{
    return shortcutFileExists(path);
}

void removeLinks()
{
    for (const QString &path : linkPaths()) {
        // Only the folder and the name are taken from the path, so the calls below act on the
        // entry itself and not on a link's target.
        const QFileInfo info(path);
        // One of the two calls fits what is there: remove() takes a link file, rmdir() the empty
        // folder that the blocked-link test leaves. The other fails without effect, as both do
        // when nothing exists.
        info.dir().remove(info.fileName());
        info.dir().rmdir(info.fileName());
    }
}

} // namespace

class ShellLinksTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void shortcutsAreShellLinksOnTheDesktopAndInTheStartMenu();
    void failedStartMenuLinkTakesTheNewDesktopLinkAway();
    void missingProgramWritesNoLink();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
};

void ShellLinksTest::init()
{
    // Replacing the pointer deletes the previous test's folder, as cleanup() removes only the
    // links.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_install = m_dir->path() + QStringLiteral("/Tandrel Loom");
    QVERIFY(QDir().mkpath(m_install));
    // An empty file is enough, because creating the shortcuts only needs the program to exist.
    QFile program(m_install + QLatin1Char('/') + kExecutable);
    QVERIFY(program.open(QIODevice::WriteOnly));
    // Clears links left by a run that ended before its cleanup().
    removeLinks();
}

void ShellLinksTest::cleanup()
{
    removeLinks();
}

void ShellLinksTest::shortcutsAreShellLinksOnTheDesktopAndInTheStartMenu()
{
    QVERIFY(linkPaths().last().contains(QStringLiteral("/Start Menu/Programs/")));
    LogCapture log;
    QString error;
    QVERIFY2(createShortcuts(m_install, kExecutable, kName, &error), qPrintable(error));
    const QString target = QDir::toNativeSeparators(m_install + QLatin1Char('/') + kExecutable);
    // Constructed after createShortcuts() has returned, which therefore had to work without it,
    // and kept alive through the reads below.
    const ShortcutComponentScope component;
    for (const QString &link : linkPaths()) {
        ShortcutFileFields fields;
        QCOMPARE(readShortcutFile(link, &fields), 0u);
        QCOMPARE(fields.target, target);
        QCOMPARE(fields.workingDirectory, QDir::toNativeSeparators(m_install));
        QCOMPARE(fields.icon, target);
        QCOMPARE(fields.comment, kName);
        // The log must hold one entry per link in the form "link -> target", with native
        // separators on both sides.
        QVERIFY(!log.containing(QDir::toNativeSeparators(link) + QStringLiteral(" -> ") + target).isEmpty());
    }
    // A second run replaces them.
    QVERIFY2(createShortcuts(m_install, kExecutable, kName, &error), qPrintable(error));
}

void ShellLinksTest::failedStartMenuLinkTakesTheNewDesktopLinkAway()
{
    const QString blocked = linkPaths().last();
    // The desktop link comes first and can be written, so the failure happens with one link
    // already made.
    QVERIFY(QDir().mkpath(blocked)); // a folder where the link should go
    QVERIFY(present(blocked));
    QString error;
    QVERIFY(!createShortcuts(m_install, kExecutable, kName, &error));
    // Only the start of the error code is compared, so the test does not depend on which code the
    // system returns for a folder in the way.
    QVERIFY2(error.startsWith(QStringLiteral("创建快捷方式失败：") + QDir::toNativeSeparators(blocked)
                              + QStringLiteral("（0X")),
             qPrintable(error));
    // The desktop link was new in this run, so it has to be gone again.
    QVERIFY(!present(linkPaths().first()));
}

void ShellLinksTest::missingProgramWritesNoLink()
{
    // Undoes the part of init() that created the program, leaving the install folder in place.
    QVERIFY(QFile::remove(m_install + QLatin1Char('/') + kExecutable));
    QString error;
    QVERIFY(!createShortcuts(m_install, kExecutable, kName, &error));
    QCOMPARE(error, QStringLiteral("无法为不存在的 Corvelle 主程序创建快捷方式：")
                        + QDir::toNativeSeparators(m_install + QLatin1Char('/') + kExecutable));
    for (const QString &link : linkPaths())
        QVERIFY(!present(link));
}

LOOM_TEST_MAIN(ShellLinksTest)
#include "tst_shelllinks.moc"
