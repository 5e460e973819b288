#pragma once

#include <QString>
#include <QTemporaryDir>

// Points HOME, the XDG folders, the download folder and the registry store
// into a fresh temporary directory, so no test touches the real user's files.
// Child processes inherit the same environment.
class TemporaryHome
{
public:
    TemporaryHome();
    ~TemporaryHome();

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString downloadDir() const;
    QString registryDir() const;

private:
    QTemporaryDir m_dir;
};

// A test program's main with its own temporary home, created before the
// application object so Qt's standard paths are derived from it.
#define LOOM_TEST_MAIN(TestObject)                                           \
    int main(int argc, char *argv[])                                         \
    {                                                                        \
        TemporaryHome home;                                                  \
        if (!home.isValid())                                                 \
            return 1;                                                        \
        QApplication app(argc, argv);                                        \
        TestObject tc;                                                       \
        QTEST_SET_MAIN_SOURCE_PATH                                           \
        return QTest::qExec(&tc, argc, argv);                                \
    }
