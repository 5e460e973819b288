#pragma once

#include "tests/support/temporaryhome.h"
#include "tests/support/testserver.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

// What one sync test function has of its own: a home and registry store, a
// running test server and an empty folder to install into.
//
//   void MyTest::init() { QString error; QVERIFY2(m_sync.start(&error), qPrintable(error)); }
//   void MyTest::cleanup() { m_sync.stop(); }
class SyncTestFixture
{
public:
    [[nodiscard]] bool start(QString *errorText);
    void stop();

    TestServer *server() const { return m_server.get(); }
    // The empty folder, or a path inside it.
    QString folder(const QString &relative = QString()) const;

private:
    TestFunctionHome m_home;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<QTemporaryDir> m_folder;
};
