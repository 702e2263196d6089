#include "signals.hpp"

#include "schedule.hpp"

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The signals whose default is to end a run, that a handler can catch,
// and that no debugger or profiler relies on.  A broken pipe is not among
// them: in these runs it fails the write to a FIFO whose reader went away
// ("Broken pipe"), and the next frame is turned.
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGXCPU};

// The signal mask the run had before the ending signals were held.
sigset_t mask_before_hold;

// The temporary name in use: a handler may read it at any moment, so it
// is changed only with the signals held.
char pending[PATH_MAX + 32];
volatile sig_atomic_t pending_set;

// The watched mapping, whole pages, and what ends the run when it cannot be
// mended.  Set before a second thread starts and after the last has ended.
uintptr_t watched_start, watched_end, page_bytes;
void (*beyond_repair)();

void remove_pending()
{
    if (pending_set)
        unlink(pending);
}

extern "C" void remove_temp_and_end(int sig)
{
    remove_pending();
    signal(sig, SIG_DFL);
    raise(sig);
}

// A read past the end of a file that shrank after it was mapped.  The pages
// from the one read to the mapping's end are replaced by zeros, so that the
// read, done again on return, goes on; what was read from there is never
// written, since the frame is marked.  A fault anywhere else is no
// frame's: the default action ends the run when the read is done again.
extern "C" void on_bus_fault(int, siginfo_t *info, void *)
{
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (at >= watched_start && at < watched_end) {
        // Marked first: a thread that reads the zeros finds the mark.
        mark_frame_shrunk();
        const uintptr_t page = at & ~(page_bytes - 1);
        if (mmap(reinterpret_cast<void *>(page), watched_end - page, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
            return;
        remove_pending();
        beyond_repair();
    }
    remove_pending();
    signal(SIGBUS, SIG_DFL);
}

} // namespace

// ThreadSanitizer would take the zeros that the handler above puts in
// place for a write that races with the other thread's reads of those
// pages.  Those pages are gone from the file: the other thread reads zeros,
// or meets the fault itself, and nothing it read there is ever written,
// since the frame is marked shrunk first.  So every race on the mapping,
// which the program only reads, is declared benign.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateBenignRaceSized(const char *file, int line, const volatile void *mem, long size,
                                        const char *description);
#endif

void clean_up_on_ending_signals()
{
    for (int sig : ending_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction act = {};
        act.sa_handler = remove_temp_and_end;
        sigemptyset(&act.sa_mask);
        sigaction(sig, &act, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

void hold_ending_signals(bool hold)
{
    if (!hold) {
        pthread_sigmask(SIG_SETMASK, &mask_before_hold, nullptr);
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &mask_before_hold);
}

void set_pending_temp(const char *path)
{
    pending_set = false;
    if (!path)
        return;
    const size_t n = strlen(path);
    if (n >= sizeof pending)
        return;
    memcpy(pending, path, n + 1);
    pending_set = true;
}

void watch_mapping(const void *start, size_t bytes, void (*beyond)())
{
    page_bytes = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    watched_start = reinterpret_cast<uintptr_t>(start);
    watched_end = (watched_start + bytes + page_bytes - 1) & ~(page_bytes - 1);
    beyond_repair = beyond;
#if defined(__SANITIZE_THREAD__)
    AnnotateBenignRaceSized(__FILE__, __LINE__, start, static_cast<long>(bytes), "a frame that shrank reads as zeros");
#endif
    struct sigaction act = {};
    act.sa_sigaction = on_bus_fault;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    sigaction(SIGBUS, &act, nullptr);
}

void unwatch_mapping()
{
    watched_start = watched_end = 0;
}
