#pragma once

#include "platform/windowserror.h"

#include <QString>
#include <QVector>
#include <QtGlobal>

// Process snapshots and process handles. On Windows a Toolhelp snapshot,
// process handles, and the close message posted to the process's top-level
// windows (processes_win.cpp). The Linux stand-in:
//
// A snapshot lists every process from /proc. A ProcessHandle holds a pidfd,
// so once it is open it keeps naming the same process even when the pid is
// reused; the image path read through it is re-checked against that process.
// Results are Windows error codes: 0 success, 5 access denied (the program
// may not inspect or signal that process), 87 invalid parameter (no such
// process), 1 (the failing operation, for anything else).

namespace ProcessError {
enum : int {
    Success = WindowsError::Success,
    InvalidFunction = WindowsError::InvalidFunction,
    AccessDenied = WindowsError::AccessDenied,
    InvalidParameter = WindowsError::InvalidParameter,
    NotSupported = WindowsError::NotSupported, // no process control on this platform (yet)
};
}

struct ProcessEntry
{
    qint64 pid = 0;
    // File name of the image ("Tandrel Loom.exe"). A process running a "#!"
    // program through its interpreter has the script as its image.
    QString imageName;
    // Full path of the image as the snapshot saw it (a replaced image by its
    // original path); empty with imagePathError set (5: may not be inspected)
    // when it cannot be read. To act on a process, open it and read the path
    // through the handle: the pid may name another process by then.
    QString imagePath;
    int imagePathError = 0;
};

// Every process running now. False with *errorCode when /proc cannot be read.
[[nodiscard]] bool snapshotProcesses(QVector<ProcessEntry> *processes, int *errorCode = nullptr);

class ProcessHandle
{
public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    // Opens the process with this pid; the error code says why not.
    [[nodiscard]] bool open(qint64 pid, int *errorCode = nullptr);
    bool isOpen() const { return m_fd >= 0; }
    qint64 pid() const { return m_pid; }

    // Whether the process is still running (a zombie has ended).
    bool isRunning() const;

    // The full path of the image. A replaced or deleted image is reported by
    // the path it was started from. Fails with 5 when the process may not be
    // inspected and with 87 when it ended meanwhile.
    [[nodiscard]] bool imagePath(QString *path, int *errorCode = nullptr) const;

    // The polite request to end (closing its windows on the desktop).
    [[nodiscard]] bool requestClose(int *errorCode = nullptr) const;
    // Ends the process at once.
    [[nodiscard]] bool terminate(int *errorCode = nullptr) const;

    // Waits up to timeoutMs for the process to end; true when it has.
    bool waitForExit(int timeoutMs) const;

private:
    [[nodiscard]] bool sendSignal(int signalNumber, int *errorCode) const;

    int m_fd = -1;
    qint64 m_pid = 0;
};
