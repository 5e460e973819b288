// The repair of a locked-down .update folder with the system's own access
// lists. Wine keeps a folder's list only in part (see the README); what it
// does not keep is marked as an expected failure under Wine.

#include "sync/installedstate.h"

#include "platform/accessrules.h"

#include "tests/support/testmain.h"
#include "tests/support/testtools.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The same text sets the list up and checks for it, so both sides follow the constant that the
// program itself uses.
const QString kLockedDown = QString::fromLatin1(kLockedDownUpdateFolderAccess);

} // namespace

class UpdateFolderAccessTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void lockedDownFolderInheritsAgain();
    void otherListsAreLeftAlone_data();
    void otherListsAreLeftAlone();
    void freshFolderIsNotTouched();
    void inheritedListComesFromTheParent();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

// Qt Test calls this before each test function and each data row. A new folder every time keeps an
// access list set by one test from reaching the next.
void UpdateFolderAccessTest::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_path = m_dir->path() + QStringLiteral("/.update");
    QVERIFY(QDir().mkpath(m_path + QStringLiteral("/staging")));
}

void UpdateFolderAccessTest::lockedDownFolderInheritsAgain()
{
    QCOMPARE(applyFolderAccess(m_path, kLockedDown), 0);
    const QString applied = folderAccessText(m_path);
    qInfo().noquote() << "kept after locking down:" << applied;
    bool matches = false;
    // The return value only says that the list could be read; the answer itself comes back in
    // matches.
    QCOMPARE(folderHasExactAccess(m_path, kLockedDown, &matches), 0);
    // The failure is announced only on a real mismatch, because a check that passes after
    // QEXPECT_FAIL counts as an unexpected pass. Abort leaves the function at that check, so the
    // repair below is then not run.
    if (runningUnderWine() && !matches)
        QEXPECT_FAIL("", "Wine does not keep the protected three-entry list as given", Abort);
    QVERIFY2(matches, qPrintable(applied));

    QString error;
    QVERIFY2(prepareUpdateDirectory(m_path, &error), qPrintable(error));
    QCOMPARE(folderHasExactAccess(m_path, kLockedDown, &matches), 0);
    QVERIFY(!matches);
    const QString repaired = folderAccessText(m_path);
    qInfo().noquote() << "after the repair:" << repaired;
    // In this notation D: opens the access list and a P right after it marks the list as protected
    // from inheritance.
    QVERIFY2(!repaired.startsWith(QStringLiteral("D:P")), qPrintable(repaired));
}

void UpdateFolderAccessTest::otherListsAreLeftAlone_data()
{
    QTest::addColumn<QString>("sddl");
    // This list is a part of the locked-down one, and the next two have three entries as it does,
    // so neither a subset nor a count is enough for a match.
    QTest::newRow("two of the three entries") << QStringLiteral("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    QTest::newRow("users may write") << QStringLiteral("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GA;;;BU)");
    QTest::newRow("a denying entry") << QStringLiteral("D:P(D;OICI;FA;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

void UpdateFolderAccessTest::otherListsAreLeftAlone()
{
    QFETCH(QString, sddl);
    QCOMPARE(applyFolderAccess(m_path, sddl), 0);
    const QString before = folderAccessText(m_path);
    // Starts as true, so the check below also fails if the call never writes its answer.
    bool matches = true;
    QCOMPARE(folderHasExactAccess(m_path, kLockedDown, &matches), 0);
    QVERIFY(!matches);
    // Leaving a foreign list alone counts as success: the result is 0 and the text stays the same.
    QCOMPARE(restoreInheritedAccess(m_path), 0);
    QCOMPARE(folderAccessText(m_path), before);
}

void UpdateFolderAccessTest::freshFolderIsNotTouched()
{
    // The parent folder new does not exist either, so both levels have to be created.
    const QString fresh = m_dir->path() + QStringLiteral("/new/.update");
    QString error;
    QVERIFY2(prepareUpdateDirectory(fresh, &error), qPrintable(error));
    bool matches = true;
    QCOMPARE(folderHasExactAccess(fresh, kLockedDown, &matches), 0);
    QVERIFY(!matches);
    QVERIFY(!folderAccessText(fresh).startsWith(QStringLiteral("D:P")));
}

void UpdateFolderAccessTest::inheritedListComesFromTheParent()
{
    // The repair step itself, which the locked-down case reaches on Windows.
    QCOMPARE(applyFolderAccess(m_path, QStringLiteral("D:P(A;OICI;FA;;;SY)")), 0);
    if (runningUnderWine())
        QEXPECT_FAIL("", "Wine computes no inherited list (its private object security is a stub): 1336", Abort);
    QCOMPARE(restoreInheritedFolderAccess(m_path), 0);
    const QString repaired = folderAccessText(m_path);
    qInfo().noquote() << "inherited:" << repaired << "parent:" << folderAccessText(m_dir->path());
    // The first half is needed because an empty text, which holds no list at all, would pass the
    // second half.
    QVERIFY2(repaired.startsWith(QStringLiteral("D:")) && !repaired.startsWith(QStringLiteral("D:P")),
             qPrintable(repaired));
}

LOOM_TEST_MAIN(UpdateFolderAccessTest)
#include "tst_updatefolderaccess.moc"
