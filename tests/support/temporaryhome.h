#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QScopedPointer>
#include <QString>
#include <QTemporaryDir>

// Points HOME, the XDG folders, the download folder and the registry store
// into a fresh temporary directory, so no test touches the real user's files.
// Child processes inherit the same environment. The previous environment is
// put back when the home ends, so homes can nest (the program's own home from
// LOOM_TEST_MAIN, then one per test function).
class TemporaryHome
{
public:
    TemporaryHome();
    ~TemporaryHome();
    TemporaryHome(const TemporaryHome &) = delete;
    TemporaryHome &operator=(const TemporaryHome &) = delete;

    bool isValid() const { return m_valid; }
    QString path() const { return m_dir.path(); }
    QString downloadDir() const;
    QString registryDir() const;

private:
    void setPath(const char *name, const QString &path);

    QTemporaryDir m_dir;
    bool m_valid = false;
    // Each variable changed, with its earlier value (a null array: it was unset).
    QList<QPair<QByteArray, QByteArray>> m_previous;
};

// A home and registry store of its own for every test function: start() it
// in init() and stop() it in cleanup().
//
//   void MyTest::init() { QVERIFY(m_home.start()); }
//   void MyTest::cleanup() { m_home.stop(); }
class TestFunctionHome
{
public:
    bool start()
    {
        m_home.reset();
        m_home.reset(new TemporaryHome);
        return m_home->isValid();
    }
    void stop() { m_home.reset(); }

    bool isActive() const { return !m_home.isNull(); }
    QString path() const { return m_home->path(); }
    QString downloadDir() const { return m_home->downloadDir(); }
    QString registryDir() const { return m_home->registryDir(); }

private:
    QScopedPointer<TemporaryHome> m_home;
};
