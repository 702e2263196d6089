// The threads' schedule: this thread and one helper, and the counters by
// which they hand work over.  The only file with atomics.
//
// Reading and remapping bands (read_and_remap), with two threads:
//   bands_read      written by the helper, which reads every band after the
//                   first: bands 0 to bands_read - 1 are in their parts.
//                   Awaited by this thread before it remaps a piece.
//   pieces_taken    taken from by both: piece p is piece p % pieces of band
//                   p / pieces; each is remapped by the thread that took it,
//                   in the order taken.
//   pieces_done[h]  counted up by both as they finish pieces of the band in
//                   part h; the thread that finishes the band's last piece
//                   sets it back to 0 before the part is let go.
//   bands_remapped  written by the thread that finishes a band's last
//                   piece, once it has reached that band: bands 0 to
//                   bands_remapped - 1 are remapped, in order.  Awaited by
//                   the helper before it reads band b into the part that
//                   band b - band_parts held
//                   (bands_remapped >= b - band_parts + 1).
//   This thread only remaps.  The helper reads, and while it waits for a
//   part it remaps pieces of bands already read.
//
// Preparing and emitting groups (prepare_and_emit), with two threads:
//   taken           taken from by both: each thread takes the next group,
//                   prepares it, emits it, and only then takes another.
//   written         written by the thread that emitted group j, as j + 1,
//                   once it is out: groups 0 to written - 1 are out.
//                   Awaited before group j is emitted (written >= j), so
//                   that groups go out in order.  A thread waits only for
//                   groups taken before its own, which are prepared or
//                   being emitted by the other: neither waits for ever.
//   prepared        counted up by both; the thread that brings it to
//                   `groups` runs all_prepared.
//   Each group is prepared and emitted by one thread, on one processor, in
//   whose caches its window stays from the one step to the other.
//
// A job that fails throws; the thread that meets it stops the protocol
// (stopped below), and the failure is thrown again here once both threads
// are done.
//
// With one thread, each job runs here in order: bands are read and remapped
// one after the other, groups prepared and emitted one after the other, and
// a failure goes straight to the caller.

#include "schedule.hpp"

#include <atomic>
#include <exception>
#include <initializer_list>
#include <pthread.h>
#include <sched.h>

namespace {

// A protocol's stop: once set, no thread takes more work, and every wait
// ends.  To wake a waiter, each counter is moved on by `past_any_count`,
// far beyond the counts of any frame, so that no count a waiter looked at
// stays what it was.
constexpr int64_t past_any_count = int64_t{1} << 60;
struct Stop {
    std::atomic<bool> stopped{false};
    void operator()(std::initializer_list<std::atomic<int64_t> *> counters)
    {
        stopped.store(true);
        for (std::atomic<int64_t> *count : counters) {
            count->fetch_add(past_any_count);
            count->notify_all();
        }
    }
};

// Waits until `count` is at least n; false when the protocol was stopped.
bool await(const std::atomic<int64_t> &count, int64_t n, const Stop &stop)
{
    for (int64_t c = count.load(); c < n && !stop.stopped.load(); c = count.load())
        count.wait(c);
    return !stop.stopped.load();
}

// Sets `count` to n and wakes the thread awaiting it.
void advance(std::atomic<int64_t> &count, int64_t n)
{
    count.store(n);
    count.notify_all();
}

// Runs job(0, 2) here and job(1, 2) beside it on a second thread, or
// job(0, 1) alone when one thread is asked for or no other can be started.
// A failure of either thread's job calls `halt`, which must make the other
// thread's job end soon, and is thrown here once both have ended; of two,
// the one met first.
//
// The system queues a new thread on the processor of the thread that starts
// it, where it may wait milliseconds for this one, busy from the start, to
// make way.  So the helper is started on the other processors, and once it
// runs, it may go to any of them again.
template <typename Job, typename Halt>
void run_in_two(const Job &job, const Halt &halt, int threads)
{
    if (threads < 2) {
        job(0, 1);
        return;
    }
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    const auto guarded = [&](int thread, int count) {
        try {
            job(thread, count);
        } catch (...) {
            if (!failed.exchange(true))
                failure = std::current_exception();
            halt();
        }
    };
    using Guarded = decltype(guarded);
    struct Start {
        const Guarded *job;
        cpu_set_t allowed;  // the processors the program may run on
        bool moved;         // whether the helper starts away from this one
    } start{&guarded, {}, false};
    auto helper_main = [](void *p) -> void * {
        const auto *s = static_cast<const Start *>(p);
        if (s->moved)
            sched_setaffinity(0, sizeof s->allowed, &s->allowed);
        (*s->job)(1, 2);
        return nullptr;
    };
    pthread_t helper;
    bool started = false;
    pthread_attr_t away;
    const int here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE && sched_getaffinity(0, sizeof start.allowed, &start.allowed) == 0 &&
        pthread_attr_init(&away) == 0) {
        cpu_set_t others = start.allowed;
        CPU_CLR(static_cast<size_t>(here), &others);
        start.moved = CPU_COUNT(&others) > 0 && pthread_attr_setaffinity_np(&away, sizeof others, &others) == 0;
        started = start.moved && pthread_create(&helper, &away, helper_main, &start) == 0;
        pthread_attr_destroy(&away);
    }
    if (!started) {
        start.moved = false;
        started = pthread_create(&helper, nullptr, helper_main, &start) == 0;
    }
    if (!started) {
        job(0, 1);
        return;
    }
    guarded(0, 2);
    pthread_join(helper, nullptr);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

void read_and_remap(const BandJobs &jobs, int threads)
{
    const int64_t pieces = jobs.pieces, piece_count = jobs.bands * pieces;
    std::atomic<int64_t> bands_read{1}, bands_remapped{0}, pieces_taken{0};
    std::atomic<int64_t> pieces_done[band_parts] = {};
    Stop stop;
    const auto halt = [&] { stop({&bands_read, &bands_remapped, &pieces_taken}); };
    // The band's last piece done lets its part go, once the band before
    // has let its part go.
    auto remap = [&](int64_t p) {
        const int64_t b = p / pieces;
        jobs.remap(b, p % pieces);
        if (pieces_done[b % band_parts].fetch_add(1) + 1 == pieces) {
            pieces_done[b % band_parts].store(0);
            if (await(bands_remapped, b, stop))
                advance(bands_remapped, b + 1);
        }
    };
    // Remaps the next piece if its band has been read; returns whether it
    // did.
    auto remap_one_read = [&] {
        for (int64_t p = pieces_taken.load(); p < piece_count && p / pieces < bands_read.load();)
            if (pieces_taken.compare_exchange_weak(p, p + 1)) {
                remap(p);
                return true;
            }
        return false;
    };
    run_in_two(
        [&](int first, int step) {
            if (step == 1) {
                for (int64_t p = 0; p < piece_count; p++) {
                    if (p % pieces == 0 && p > 0)
                        jobs.read(p / pieces);
                    jobs.remap(p / pieces, p % pieces);
                }
            } else if (first == 0) {
                for (int64_t p = pieces_taken++; p < piece_count; p = pieces_taken++) {
                    if (!await(bands_read, p / pieces + 1, stop))
                        return;
                    remap(p);
                }
            } else {
                for (int64_t b = 1; b < jobs.bands; b++) {
                    const int64_t freed = b - band_parts + 1;  // the part of band b is free
                    while (bands_remapped.load() < freed && remap_one_read())
                        ;
                    if (!await(bands_remapped, freed, stop))
                        return;
                    jobs.read(b);
                    advance(bands_read, b + 1);
                }
                while (remap_one_read())
                    ;
            }
        },
        halt, threads);
}

void prepare_and_emit(const GroupJobs &jobs, int threads)
{
    const int64_t groups = jobs.groups;
    if (groups == 0)
        return;
    std::atomic<int64_t> taken{0}, prepared{0}, written{0};
    Stop stop;
    run_in_two(
        [&](int thread, int threads_running) {
            jobs.begin(thread, threads_running);
            for (int64_t j = taken++; j < groups; j = taken++) {
                jobs.prepare(j, thread);
                if (++prepared == groups)
                    jobs.all_prepared();
                if (!await(written, j, stop))
                    return;
                jobs.emit(j, thread);
                advance(written, j + 1);
            }
        },
        [&] { stop({&taken, &prepared, &written}); }, threads);
}

// Set in signal handlers: only atomics that need no lock are safe there.
static_assert(std::atomic<bool>::is_always_lock_free);

bool first_to_tell()
{
    static std::atomic<bool> told{false};
    return !told.exchange(true);
}

namespace {
std::atomic<bool> shrunk{false};
} // namespace

void mark_frame_shrunk()
{
    shrunk.store(true);
}

bool frame_shrunk()
{
    return shrunk.load();
}

void clear_frame_shrunk()
{
    shrunk.store(false);
}
