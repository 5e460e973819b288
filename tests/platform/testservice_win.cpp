// A Windows service for the service-manager tests: it reports running when
// the manager starts it and stopped when asked to stop.
//
// Options (in the service's command line):
//   --record PATH      appends "started" and "stopped" lines to PATH
//   --stop-delay MS    stays stop-pending that long before it stops

#include "recordline_win.h"

#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status{};
HANDLE stopEvent = nullptr;
std::wstring recordPath;
DWORD stopDelayMs = 0;

void record(const char *line)
{
    if (!recordPath.empty())
        appendRecordLine(recordPath.c_str(), line);
}

void report(DWORD state, DWORD waitHint = 0)
{
    static DWORD checkPoint = 1;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwWaitHint = waitHint;
    status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : checkPoint++;
    SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI control(DWORD code, DWORD, void *, void *)
{
    if (code == SERVICE_CONTROL_STOP) {
        report(SERVICE_STOP_PENDING, stopDelayMs + 1000);
        SetEvent(stopEvent);
        return NO_ERROR;
    }
    return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, wchar_t **)
{
    statusHandle = RegisterServiceCtrlHandlerExW(L"", control, nullptr);
    if (!statusHandle)
        return;
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    report(SERVICE_RUNNING);
    record("started");
    WaitForSingleObject(stopEvent, INFINITE);
    Sleep(stopDelayMs);
    record("stopped");
    report(SERVICE_STOPPED);
}

} // namespace

int main()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; arguments && i + 1 < count; ++i) {
        if (wcscmp(arguments[i], L"--record") == 0)
            recordPath = arguments[++i];
        else if (wcscmp(arguments[i], L"--stop-delay") == 0)
            stopDelayMs = DWORD(_wtoi(arguments[++i]));
    }
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : int(GetLastError());
}
