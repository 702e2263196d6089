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
// Building and writing groups (build_and_write), with two threads:
//   taken           taken from by both: groups are built in order of taking.
//   held[i]         written by the thread that built group j into batch
//                   i = j % batches, as j.  Awaited by this thread, which
//                   writes group j once held[i] == j.
//   written         written by this thread alone, after each write: groups
//                   0 to written - 1 are out.  Awaited before group j is
//                   built into its batch (written >= j - batches + 1).
//   built           counted up by both; at `groups` the helper alone runs
//                   all_built.
//   This thread writes every group, and builds the next one not taken when
//   the next to write is not ready and its batch is free.  The helper only
//   builds, so the caches of its processor keep what its builds use: a
//   write draws the whole group through the caches of the processor that
//   makes it.
//
// With one thread, each job runs here in order: bands are read and remapped
// one after the other, groups built and written one after the other.

#include "schedule.hpp"

#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <vector>

namespace {

// Waits until `count` is at least n.
void await(const std::atomic<int64_t> &count, int64_t n)
{
    for (int64_t c = count.load(); c < n; c = count.load())
        count.wait(c);
}

// Sets `count` to n and wakes the thread awaiting it.
void advance(std::atomic<int64_t> &count, int64_t n)
{
    count.store(n);
    count.notify_all();
}

// Runs job(0, 2) here and job(1, 2) beside it on a second thread, or
// job(0, 1) alone when one thread is asked for or no other can be started.
//
// The system queues a new thread on the processor of the thread that starts
// it, where it may wait milliseconds for this one, busy from the start, to
// make way.  So the helper is started on the other processors, and once it
// runs, it may go to any of them again.
template <typename Job>
void run_in_two(const Job &job, int threads)
{
    if (threads < 2) {
        job(0, 1);
        return;
    }
    struct Start {
        const Job *job;
        cpu_set_t allowed;  // the processors the program may run on
        bool moved;         // whether the helper starts away from this one
    } start{&job, {}, false};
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
    job(0, 2);
    pthread_join(helper, nullptr);
}

} // namespace

void read_and_remap(const BandJobs &jobs, int threads)
{
    const int64_t pieces = jobs.pieces, piece_count = jobs.bands * pieces;
    std::atomic<int64_t> bands_read{1}, bands_remapped{0}, pieces_taken{0};
    std::atomic<int64_t> pieces_done[band_parts] = {};
    // The band's last piece done lets its part go, once the band before
    // has let its part go.
    auto remap = [&](int64_t p) {
        const int64_t b = p / pieces;
        jobs.remap(b, p % pieces);
        if (pieces_done[b % band_parts].fetch_add(1) + 1 == pieces) {
            pieces_done[b % band_parts].store(0);
            await(bands_remapped, b);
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
                    await(bands_read, p / pieces + 1);
                    remap(p);
                }
            } else {
                for (int64_t b = 1; b < jobs.bands; b++) {
                    const int64_t freed = b - band_parts + 1;  // the part of band b is free
                    while (bands_remapped.load() < freed && remap_one_read())
                        ;
                    await(bands_remapped, freed);
                    jobs.read(b);
                    advance(bands_read, b + 1);
                }
                while (remap_one_read())
                    ;
            }
        },
        threads);
}

void build_and_write(const GroupJobs &jobs, int threads)
{
    const int64_t groups = jobs.groups, batches = jobs.batches;
    if (groups == 0)
        return;
    std::atomic<int64_t> taken{0}, built{0}, written{0};
    std::vector<std::atomic<int64_t>> held(static_cast<size_t>(batches));
    for (std::atomic<int64_t> &h : held)
        h.store(-1);
    run_in_two(
        [&](int thread, int threads_running) {
            jobs.begin(thread, threads_running);
            auto build = [&](int64_t j) {
                jobs.build(j, thread);
                held[static_cast<size_t>(j % batches)].store(j);
                held[static_cast<size_t>(j % batches)].notify_all();
                if (++built == groups)
                    built.notify_all();
            };
            if (thread == 1) {
                for (int64_t j = taken++; j < groups; j = taken++) {
                    await(written, j - batches + 1);
                    build(j);
                }
                await(built, groups);
                jobs.all_built();
                return;
            }
            for (int64_t next = 0; next < groups;) {
                std::atomic<int64_t> &ready = held[static_cast<size_t>(next % batches)];
                if (ready.load() == next) {
                    jobs.write(next);
                    advance(written, ++next);
                    continue;
                }
                // The next group to write is not built yet: build the next
                // one not taken, where its batch has been written.
                int64_t j = taken.load();
                if (j < groups && j < next + batches) {
                    if (taken.compare_exchange_weak(j, j + 1))
                        build(j);
                    continue;
                }
                // The helper is building it.
                for (int64_t in = ready.load(); in != next; in = ready.load())
                    ready.wait(in);
            }
        },
        threads);
}

bool first_to_tell()
{
    static std::atomic<bool> told{false};
    return !told.exchange(true);
}
