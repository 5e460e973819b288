// A windowed program for the process tests: it shows one top-level window
// and ends when the window is closed, with exit code 0.
//
// Options:
//   --ignore-close   the window refuses to close (only termination ends it)
//   --ready PATH     creates PATH once the window exists

#include <windows.h>

#include <shellapi.h>

#include <cwchar>

namespace {

bool ignoreClose = false;

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        if (!ignoreClose)
            DestroyWindow(window);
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
