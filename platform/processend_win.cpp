#include "platform/processend.h"

#include <cstdio>

#include <windows.h>

int finishProcess(int exitCode)
{
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), UINT(exitCode));
    return exitCode; // not reached: the call ends this thread as well
}
