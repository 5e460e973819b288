#pragma once

#include <atomic>

// The control flags of a sync (cancel, paused, failed, ...) are plain integers
// written by one thread and polled by others. A null flag is never set.
inline bool isFlagSet(const std::atomic<int> *flag)
{
    return flag && flag->load(std::memory_order_acquire) != 0;
}
