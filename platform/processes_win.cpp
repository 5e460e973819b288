/*
 * Lists processes from a Toolhelp snapshot and controls a single one through a process handle kept
 * in m_fd as an int. A pid from the snapshot is only a hint until open turns it into a handle,
 * which the later calls work on. The usual path is open, requestClose, waitForExit, then terminate
 * if the process is still there. Errors travel as Windows codes through the optional errorCode,
 * which setCode skips when null.
 */
#include "platform/processes.h"

#include "platform/win32support_p.h"

#include <QDir>

#include <windows.h>

#include <tlhelp32.h>

#include <vector>

// Toolhelp snapshots, process handles and the close message to the
// process's top-level windows.

namespace {

void setCode(int *errorCode, int code)
{
    if (errorCode)
        *errorCode = code;
}

// A failed call that left no error code is reported as InvalidFunction, so a failure never carries
// the success value 0. Call it before any other system call can change the last error.
int lastError()
{
    const DWORD code = GetLastError();
    return code == ERROR_SUCCESS ? int(ProcessError::InvalidFunction) : int(code);
}

HANDLE handleOf(int value)
{
    return intToHandle(value);
}

// The full image path through a handle with at least limited query rights.
bool fullImagePath(HANDLE process, QString *path, int *error)
{
    std::vector<wchar_t> buffer(MAX_PATH);
    // The buffer grows fourfold per attempt: with MAX_PATH at 260 the tries hold 260, 1040, 4160
    // and 16640 characters.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Goes in as the capacity and comes back as the length without the terminator, so it is
        // set anew for each attempt.
        DWORD size = DWORD(buffer.size());
        if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
            *path = QDir::fromNativeSeparators(QString::fromWCharArray(buffer.data(), int(size)));
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            *error = lastError();
            return false;
        }
        buffer.resize(buffer.size() * 4);
    }
    *error = ERROR_INSUFFICIENT_BUFFER;
    return false;
}

// Carries the wanted pid into postClose and the outcome back; failure keeps the first error only.
struct CloseRequest
{
    DWORD pid = 0;
    int posted = 0;
    int failure = 0;
};

// Returns TRUE for each window, since FALSE would stop the enumeration and a process may own
// several top-level windows.
BOOL CALLBACK postClose(HWND window, LPARAM parameter)
{
    auto *request = reinterpret_cast<CloseRequest *>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != request->pid)
        return TRUE;
    if (PostMessageW(window, WM_CLOSE, 0, 0))
        ++request->posted;
    else if (request->failure == 0)
        request->failure = lastError();
    return TRUE;
}

} // namespace

bool snapshotProcesses(QVector<ProcessEntry> *processes, int *errorCode)
{
    processes->clear();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        setCode(errorCode, lastError());
        return false;
    }
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    BOOL more = Process32FirstW(snapshot, &entry);
    if (!more && GetLastError() != ERROR_NO_MORE_FILES) {
        setCode(errorCode, lastError());
        CloseHandle(snapshot);
        return false;
    }
    for (; more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == 0)
            continue; // the idle process, no program of its own
        ProcessEntry process;
        process.pid = qint64(entry.th32ProcessID);
        process.imageName = QString::fromWCharArray(entry.szExeFile);
        // A process that refuses to be opened stays in the list with its name and the error code,
        // but without a path.
        HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!handle) {
            process.imagePathError = lastError();
        } else {
            if (!fullImagePath(handle, &process.imagePath, &process.imagePathError))
                process.imagePath.clear();
            CloseHandle(handle);
        }
        processes->append(process);
    }
    CloseHandle(snapshot);
    setCode(errorCode, ProcessError::Success);
    return true;
}

ProcessHandle::~ProcessHandle()
{
    if (m_fd >= 0)
        CloseHandle(handleOf(m_fd));
}

bool ProcessHandle::open(qint64 pid, int *errorCode)
{
    if (m_fd >= 0) {
        CloseHandle(handleOf(m_fd));
        m_fd = -1;
    }
    m_pid = pid;
    // Larger values would be cut by the DWORD cast and name another process: 4294967300 would
    // become 4.
    if (pid <= 0 || pid > qint64(MAXDWORD)) {
        setCode(errorCode, ProcessError::InvalidParameter);
        return false;
    }
    // The rights are asked for together: waiting, reading the image path and terminating. If one
    // is refused, open fails as a whole.
    HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, DWORD(pid));
    if (!handle) {
        setCode(errorCode, lastError());
        return false;
    }
    m_fd = handleToInt(handle);
    setCode(errorCode, ProcessError::Success);
    return true;
}

bool ProcessHandle::isRunning() const
{
    // A zero timeout only polls; a process handle is signaled once the process has ended.
    return m_fd >= 0 && WaitForSingleObject(handleOf(m_fd), 0) == WAIT_TIMEOUT;
}

bool ProcessHandle::imagePath(QString *path, int *errorCode) const
{
    if (m_fd < 0) {
        setCode(errorCode, ProcessError::InvalidParameter);
        return false;
    }
    QString image;
    int error = 0;
    const bool read = fullImagePath(handleOf(m_fd), &image, &error);
    // The handle names this process for good; an ended one is reported as
    // gone, like a pid that no longer exists.
    if (!isRunning()) {
        setCode(errorCode, ProcessError::InvalidParameter);
        return false;
    }
    if (!read) {
        setCode(errorCode, error);
        return false;
    }
    *path = image;
    setCode(errorCode, ProcessError::Success);
    return true;
}

// One posted message is enough for success: with two windows reached and a third refused, posted
// is 2 and the error is dropped. Success means the request was queued, not that the process will
// end.
bool ProcessHandle::requestClose(int *errorCode) const
{
    if (m_fd < 0) {
        setCode(errorCode, ProcessError::InvalidParameter);
        return false;
    }
    CloseRequest request;
    request.pid = DWORD(m_pid);
    EnumWindows(postClose, reinterpret_cast<LPARAM>(&request));
    // A program without windows gets no request; the wait that follows
    // ends it by termination.
    if (request.posted == 0 && request.failure != 0) {
        setCode(errorCode, request.failure);
        return false;
    }
    setCode(errorCode, ProcessError::Success);
    return true;
}

bool ProcessHandle::terminate(int *errorCode) const
{
    if (m_fd < 0) {
        setCode(errorCode, ProcessError::InvalidParameter);
        return false;
    }
    // The process gets exit code 1. The call only starts the termination, so use waitForExit to
    // learn when it is over.
    if (!TerminateProcess(handleOf(m_fd), 1)) {
        setCode(errorCode, lastError());
        return false;
    }
    setCode(errorCode, ProcessError::Success);
    return true;
}

bool ProcessHandle::waitForExit(int timeoutMs) const
{
    if (m_fd < 0)
        return true;
    // A negative timeout is raised to 0, because -1 as a DWORD would be INFINITE.
    return WaitForSingleObject(handleOf(m_fd), DWORD(qMax(0, timeoutMs))) == WAIT_OBJECT_0;
}
