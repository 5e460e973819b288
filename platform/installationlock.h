#pragma once

#include <QString>

// One sync per installation folder: an exclusive open-file-description lock
// (fcntl F_OFD_SETLK; LockFileEx on Windows) on a lock file in the folder's
// ".update". It never waits,
// and it goes away with its holder however the holder ends (SIGKILL included),
// so a crashed sync never blocks the next one.
class InstallationLock
{
public:
    enum class Result
    {
        Acquired,
        Busy,   // another process (or another InstallationLock) holds it
        Failed, // the lock file could not be opened or locked; see errorText
    };

    InstallationLock() = default;
    ~InstallationLock(); // releases the lock
    InstallationLock(const InstallationLock &) = delete;
    InstallationLock &operator=(const InstallationLock &) = delete;

    // Creates the lock file when missing (never through a link) and takes the lock.
    // errorText (may be null) receives the system's reason on Failed.
    [[nodiscard]] Result tryLock(const QString &lockFilePath, QString *errorText);
    void unlock();
    bool isLocked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
