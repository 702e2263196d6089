// How the work on a frame is shared between this thread and a helper: the
// two protocols, and the one place where threads are started.  With one
// thread every job runs here, in order; that run is the reference the
// threaded runs must equal.
#pragma once

#include <cstdint>
#include <functional>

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

// The picture, built in groups of output rows and written in order.  Group
// j is built into batch j % batches, and thread t builds in scratch of its
// own (its gap row and window).
struct GroupJobs {
    int64_t groups, batches;
    std::function<void(int thread, int threads)> begin;  // each thread, before its first group
    std::function<void(int64_t group, int thread)> build;
    std::function<void(int64_t group)> write;
    // On the helper, once every group is built, while the last are written.
    std::function<void()> all_built;
};
void build_and_write(const GroupJobs &jobs, int threads);

// True for the first call in the run, from whichever thread; false for
// every later one.  Safe in a signal handler: of two threads that meet the
// same failure at once, one tells it.
bool first_to_tell();
