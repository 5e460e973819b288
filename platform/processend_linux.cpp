/*
 * Passes the exit code through; returning it from main ends the process.
 */
#include "platform/processend.h"

int finishProcess(int exitCode)
{
    return exitCode;
}
