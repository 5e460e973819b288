#pragma once

// Helpers shared by the Windows implementations of the platform layer.
// Private to platform/*_win.cpp.

#include <QString>

#include <cstdint>
#include <string>

// The path in the form the wide Win32 calls take (native separators).
std::wstring win32Path(const QString &path);

// The system's text for a Win32 error code, for messages.
QString win32ErrorText(unsigned long code);

// A facility this build does not provide on Windows yet: logs a warning
// naming it and gives NotSupported, so no caller mistakes it for success.
int reportUnavailable(const char *facility);

// Handles fit in 32 bits on 64-bit Windows (kept so for 32-bit interop), so
// a class that keeps a descriptor in an int keeps the handle there.
inline int handleToInt(void *handle)
{
    return int(reinterpret_cast<std::intptr_t>(handle));
}

inline void *intToHandle(int value)
{
    return reinterpret_cast<void *>(std::intptr_t(value));
}
