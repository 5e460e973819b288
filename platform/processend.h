#pragma once

// The last call of a program's main, once main's own objects are gone:
// return finishProcess(run(argc, argv)).
//
// On Windows the process then ends without the process-detach code of its
// DLLs. QThread::wait() returns as soon as a thread's Qt part is done, while
// the thread itself may still be ending; ExitProcess cuts such threads off
// wherever they are, possibly holding the threading runtime's key lock, and
// libstdc++'s cleanup in DLL_PROCESS_DETACH then waits for that lock forever.
// Nothing of ours needs that cleanup: every file is closed and the registry
// written by then, and the standard streams are flushed here.
// On Linux the process ends the ordinary way with exitCode.
int finishProcess(int exitCode);
