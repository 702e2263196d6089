// How the work on a frame is shared between this thread and a helper: the
// two protocols, and the one place where threads are started.  With one
// thread every job runs here, in order; that run is the reference the
// threaded runs must equal.
#pragma once

#include <cstdint>
#include <functional>

// In both protocols a job may fail by throwing.  The thread that meets the
// failure stops the protocol: neither thread takes more work, and a thread
// waiting for the other stops waiting.  Once both threads are done, the
// failure is thrown to the caller.

// A frame from a stream, read in bands of rows: band b into part
// b % band_parts of the band buffer, then remapped in `pieces` pieces, each
// of which writes cells that no other writes.  Band 0 is read before.  A
// band is read while the ones before it are remapped, in as many parts as
// there are bands at once.
constexpr int64_t band_parts = 2;
struct BandJobs {
    int64_t bands, pieces;
    std::function<void(int64_t band)> read;
    std::function<void(int64_t band, int64_t piece)> remap;
};
void read_and_remap(const BandJobs &jobs, int threads);

// The picture, in groups of output rows written in order.  A group is
// first prepared (its window of middle rows filled from the frame), which
// may run ahead of the writing, then made and written out (emit), only once
// every group before it is out.  Each thread takes the next group not
// taken, prepares it in scratch of its own and emits it before it takes
// another: a thread holds one group at a time.
struct GroupJobs {
    int64_t groups;
    std::function<void(int thread, int threads)> begin;  // each thread, before its first group
    std::function<void(int64_t group, int thread)> prepare;
    std::function<void(int64_t group, int thread)> emit;
    // Once, as soon as every group is prepared, while the last are emitted;
    // with no groups, no thread starts and nothing runs.
    std::function<void()> all_prepared;
};
void prepare_and_emit(const GroupJobs &jobs, int threads);

// True for the first call in the run, from whichever thread; false for
// every later one.  Safe in a signal handler: of two threads that meet the
// same failure at once, one tells it.
bool first_to_tell();

// The mark that a mapped frame shrank under the program: set by the handler
// of the fault, on the thread that read the vanished page, and read by any
// thread.  Safe in a signal handler.
void mark_frame_shrunk();
bool frame_shrunk();
void clear_frame_shrunk();
