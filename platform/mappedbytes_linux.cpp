#include "platform/mappedbytes.h"

#include <QDebug>

#include <atomic>
#include <mutex>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Guard
{
    sigjmp_buf jump;
    const char *begin = nullptr;
    size_t size = 0;
};

// Initial-exec thread-local storage: safe to read in a signal handler.
thread_local Guard *t_guard = nullptr;
struct sigaction g_previous = {};

void onBusError(int signalNumber, siginfo_t *info, void *userContext)
{
    Guard *guard = t_guard;
    const char *address = static_cast<const char *>(info->si_addr);
    if (guard && address >= guard->begin && address - guard->begin < ptrdiff_t(guard->size))
        siglongjmp(guard->jump, 1);
    // Not a guarded read: whatever handled the signal before decides.
    if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
        g_previous.sa_sigaction(signalNumber, info, userContext);
        return;
    }
    if (!(g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signalNumber);
        return;
    }
    // The faulting access runs again on return and now ends the process as usual.
    signal(SIGBUS, SIG_DFL);
}

void installHandler()
{
    struct sigaction action = {};
    action.sa_sigaction = onBusError;
    // No deferral: leaving the handler by a jump then leaves the signal unblocked
    // without saving and restoring the signal mask on every guarded call.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &g_previous) != 0)
        qWarning().noquote() << "[文件更新] cannot guard mapped reads: the bus-error handler was refused";
}

} // namespace

bool runGuardingMappedBytes(const void *begin, qint64 size, void (*body)(void *), void *context)
{
    static std::once_flag installed;
    std::call_once(installed, installHandler);
    Guard guard;
    guard.begin = static_cast<const char *>(begin);
    guard.size = size > 0 ? size_t(size) : 0;
    Guard *const outer = t_guard;
    if (sigsetjmp(guard.jump, 0) != 0) {
        t_guard = outer;
        return false;
    }
    t_guard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    body(context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_guard = outer;
    return true;
}

void releaseMappedBytes(const void *begin, qint64 size)
{
    if (!begin || size <= 0)
        return;
    const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
    const quintptr first = (quintptr(begin) + page - 1) / page * page;
    const quintptr end = (quintptr(begin) + quintptr(size)) / page * page;
    if (end > first)
        madvise(reinterpret_cast<void *>(first), size_t(end - first), MADV_DONTNEED);
}
