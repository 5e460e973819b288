// A windowed program for the process tests: it shows one top-level window
// and ends when the window is closed, with exit code 0.
//
// Options:
//   --ignore-close   the window refuses to close (only termination ends it)
//   --ready PATH     creates PATH once the window exists
//
// With LOOM_TEST_WINDOW_RECORD set (the end-to-end runs start it as the
// product, without arguments), it appends "started pid=N path=IMAGE" once its
// window exists and "closed pid=N" when the window closes to that file.

#include "recordline_win.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>

namespace {

bool ignoreClose = false;

void record(const char *line)
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"LOOM_TEST_WINDOW_RECORD", path, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        appendRecordLine(path, line);
}

void recordStarted()
{
    wchar_t image[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, image, MAX_PATH);
    char utf8[4 * MAX_PATH] = {};
    if (length > 0 && length < MAX_PATH)
        WideCharToMultiByte(CP_UTF8, 0, image, int(length), utf8, int(sizeof utf8) - 1, nullptr, nullptr);
    char line[sizeof utf8 + 64];
    std::snprintf(line, sizeof line, "started pid=%lu path=%s", GetCurrentProcessId(), utf8);
    record(line);
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        if (!ignoreClose) {
            char line[64];
            std::snprintf(line, sizeof line, "closed pid=%lu", GetCurrentProcessId());
            record(line);
            DestroyWindow(window);
        }
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

int main()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    const wchar_t *ready = nullptr;
    for (int i = 1; arguments && i < count; ++i) {
        if (wcscmp(arguments[i], L"--ignore-close") == 0)
            ignoreClose = true;
        else if (wcscmp(arguments[i], L"--ready") == 0 && i + 1 < count)
            ready = arguments[++i];
    }
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"LoomTestWindow";
    if (!RegisterClassW(&windowClass))
        return 3;
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Loom test window", WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 200, 100, nullptr, nullptr, windowClass.hInstance,
                                  nullptr);
    if (!window)
        return 4;
    recordStarted();
    if (ready) {
        HANDLE file = CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
