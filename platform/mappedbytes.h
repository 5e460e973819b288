#pragma once

#include <QtGlobal>

// Reading a file through a read-only mapping while other programs may change it.

// Runs body(context) with reads of the mapped bytes [begin, begin + size)
// guarded: when another program has cut the file short, touching the part it
// lost ends body at once and the call returns false, where the system would
// otherwise end the process (a bus error on Linux). True when body ran to its
// end. Because body may be left midway, it must own nothing that would need
// cleaning up (call into C code from it, keep C++ objects outside). One guard
// per thread at a time.
[[nodiscard]] bool runGuardingMappedBytes(const void *begin, qint64 size, void (*body)(void *), void *context);

// Lets the system drop the pages of the mapped bytes [begin, begin + size)
// from the process: they stop counting to its memory and are read back from
// the file if touched again. Partial pages at either end stay.
void releaseMappedBytes(const void *begin, qint64 size);
