/*
 * Checks that ensureHomeEnvironment fills in HOME from the user database when it is unset or
 * empty, and leaves a set value alone. The return value tells whether it changed anything. The
 * expected folder comes from databaseHome, and a HomeGuard in each test restores the variable.
 */
#include "platform/userhome.h"
#include "tests/support/testmain.h"

#include <QDir>
#include <QtTest>

#include <pwd.h>
#include <unistd.h>

namespace {

QString databaseHome()
{
    // getpwuid returns null for a user without an entry, and its result sits in static storage, so
    // the path is copied at once.
    const struct passwd *entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? QString::fromLocal8Bit(entry->pw_dir) : QString();
}

// Puts HOME back as the test found it.
class HomeGuard
{
public:
    HomeGuard() : m_had(qEnvironmentVariableIsSet("HOME")), m_value(qgetenv("HOME")) {}
    ~HomeGuard()
    {
        if (m_had)
            qputenv("HOME", m_value);
        else
            qunsetenv("HOME");
    }

private:
    // Needed beside the value because qgetenv returns an empty array both for an unset and for an
    // empty variable.
    bool m_had;
    QByteArray m_value;
};

} // namespace

class UserHomeTest : public QObject
{
    Q_OBJECT

private slots:
    void missingHomeComesFromTheUserDatabase_data();
    void missingHomeComesFromTheUserDatabase();
    void setHomeIsKept();
};

void UserHomeTest::missingHomeComesFromTheUserDatabase_data()
{
    QTest::addColumn<bool>("unset");
    QTest::newRow("unset") << true;
    QTest::newRow("empty") << false;
}

void UserHomeTest::missingHomeComesFromTheUserDatabase()
{
    QFETCH(bool, unset);
    const QString expected = databaseHome();
    if (!expected.startsWith(QLatin1Char('/')))
        QSKIP("this user has no home folder in the user database");
    // Declared before HOME changes, so its destructor also restores it when a failed check returns
    // early.
    HomeGuard guard;
    if (unset)
        qunsetenv("HOME");
    else
        qputenv("HOME", QByteArray());
    // Without it Qt falls back to the root folder.
    QCOMPARE(QDir::homePath(), QStringLiteral("/"));

    QVERIFY(ensureHomeEnvironment());
    QCOMPARE(qEnvironmentVariable("HOME"), expected);
    // homePath returns a cleaned path, so a database entry with a trailing slash would differ
    // without cleanPath.
    QCOMPARE(QDir::homePath(), QDir::cleanPath(expected));
}

void UserHomeTest::setHomeIsKept()
{
    HomeGuard guard;
    // The folder is not created here: a HOME that is set has to be kept without regard to whether
    // it exists.
    const QByteArray chosen = QDir::tempPath().toLocal8Bit() + "/somewhere-else";
    qputenv("HOME", chosen);
    QVERIFY(!ensureHomeEnvironment());
    QCOMPARE(qgetenv("HOME"), chosen);
}

LOOM_TEST_MAIN(UserHomeTest)
#include "tst_userhome.moc"
