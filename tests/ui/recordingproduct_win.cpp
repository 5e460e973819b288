// The product stand-in of the update-window tests on Windows: started without
// arguments, it writes the folder it runs in to the file named by
// LOOM_PRODUCT_MARKER (in the ANSI code page) and ends.

#include <windows.h>

int main()
{
    char marker[MAX_PATH];
    const DWORD markerLength = GetEnvironmentVariableA("LOOM_PRODUCT_MARKER", marker, MAX_PATH);
    if (markerLength == 0 || markerLength >= MAX_PATH)
        return 2;
    char folder[MAX_PATH];
    const DWORD folderLength = GetCurrentDirectoryA(MAX_PATH, folder);
    if (folderLength == 0 || folderLength >= MAX_PATH)
        return 3;
    HANDLE file = CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 4;
    DWORD written = 0;
    const bool ok = WriteFile(file, folder, folderLength, &written, nullptr) && written == folderLength;
    CloseHandle(file);
    return ok ? 0 : 5;
}
