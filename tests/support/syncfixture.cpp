/*
 * Sets up home, server and folder in that order for one test. A failed start leaves the earlier
 * parts in place until stop() or the next start().
 */
#include "tests/support/syncfixture.h"

bool SyncTestFixture::start(QString *errorText)
{
    stop();
    if (!m_home.start()) {
        *errorText = QStringLiteral("no temporary home");
        return false;
    }
    m_server = std::make_unique<TestServer>();
    if (!m_server->start(errorText))
        return false;
    m_folder = std::make_unique<QTemporaryDir>();
    if (!m_folder->isValid()) {
        *errorText = QStringLiteral("no temporary folder: %1").arg(m_folder->errorString());
        return false;
    }
    return true;
}

void SyncTestFixture::stop()
{
    // The server first: a transfer it still serves may write into the folder.
    m_server.reset();
    m_folder.reset();
    m_home.stop();
}

// Needs a start() that succeeded and no stop() since, because m_folder is null otherwise.
QString SyncTestFixture::folder(const QString &relative) const
{
    return relative.isEmpty() ? m_folder->path() : m_folder->filePath(relative);
}
