// diagonix's schedule on its own: with jobs that only record what ran when,
// every protocol hands work over in the order its invariants promise, on
// one thread and on two, for counts of work from one to many.

#include "../diagonix/schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// A short, random pause, so that the two threads meet in many orders.
void dawdle(std::mt19937 &rng)
{
    if (rng() % 4 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
}

struct Event {
    char what;  // 'r' read, 'm' remap, 'p' prepare, 'e' emit begun, 'f' emit ended, 'a' all prepared
    int64_t n, piece;
};

TEST(Schedule, BandsAreReadBeforeTheyAreRemappedAndHalvesFreedInOrder)
{
    for (int threads : {1, 2})
        for (int64_t bands : {1, 2, 3, 5, 40})
            for (int64_t pieces : {1, 3, 8})
                for (int trial = 0; trial < 4; trial++) {
                    SCOPED_TRACE("threads " + std::to_string(threads) + ", bands " + std::to_string(bands) +
                                 ", pieces " + std::to_string(pieces));
                    std::mutex m;
                    std::vector<Event> log;
                    std::mt19937 rng(static_cast<unsigned>(trial * 100 + bands));
                    // A read is logged as it starts, a piece of remapping as
                    // it ends, each job taking a while.
                    auto note = [&](Event e) {
                        std::lock_guard<std::mutex> lock(m);
                        log.push_back(e);
                    };
                    auto take_a_while = [&] {
                        std::unique_lock<std::mutex> lock(m);
                        const auto us = std::chrono::microseconds(rng() % 300);
                        lock.unlock();
                        std::this_thread::sleep_for(us);
                    };
                    const BandJobs jobs{bands, pieces,
                                        [&](int64_t b) {
                                            note({'r', b, 0});
                                            take_a_while();
                                        },
                                        [&](int64_t b, int64_t p) {
                                            take_a_while();
                                            note({'m', b, p});
                                        }};
                    read_and_remap(jobs, threads);
                    // Band 0 is read before; every other band once, and every
                    // piece once, after its band is read.  Band b is read into
                    // the half of band b - 2 only once all of its pieces are
                    // done.
                    std::vector<int64_t> read_at(static_cast<size_t>(bands), -1), done(static_cast<size_t>(bands), 0);
                    read_at[0] = 0;
                    for (size_t i = 0; i < log.size(); i++) {
                        const Event &e = log[i];
                        const auto b = static_cast<size_t>(e.n);
                        if (e.what == 'r') {
                            ASSERT_GT(e.n, 0);
                            ASSERT_EQ(read_at[b], -1) << "band " << e.n << " read twice";
                            if (e.n >= 2) {
                                ASSERT_EQ(done[b - 2], pieces) << "band " << e.n << " read over band " << e.n - 2;
                            }
                            read_at[b] = static_cast<int64_t>(i);
                        } else {
                            ASSERT_NE(read_at[b], -1) << "band " << e.n << " remapped before it was read";
                            done[b]++;
                        }
                    }
                    for (int64_t b = 0; b < bands; b++)
                        ASSERT_EQ(done[static_cast<size_t>(b)], pieces) << "band " << b;
                    ASSERT_EQ(log.size(), static_cast<size_t>(bands - 1 + bands * pieces));
                }
}

TEST(Schedule, GroupsAreEmittedInOrderEachByTheThreadThatPreparedIt)
{
    for (int threads : {1, 2})
        for (int64_t groups : {1, 2, 3, 16, 17, 200})
            for (int trial = 0; trial < 4; trial++) {
                SCOPED_TRACE("threads " + std::to_string(threads) + ", groups " + std::to_string(groups));
                std::mutex m;
                std::vector<Event> log;
                std::vector<int> began;
                std::mt19937 rng(static_cast<unsigned>(trial * 1000 + groups));
                auto note = [&](Event e) {
                    std::lock_guard<std::mutex> lock(m);
                    log.push_back(e);
                    dawdle(rng);
                };
                // An emit is logged as it starts ('e') and as it ends ('f').
                const GroupJobs jobs{groups,
                                     [&](int thread, int count) {
                                         std::lock_guard<std::mutex> lock(m);
                                         began.push_back(thread * 10 + count);
                                     },
                                     [&](int64_t j, int thread) { note({'p', j, thread}); },
                                     [&](int64_t j, int thread) {
                                         note({'e', j, thread});
                                         note({'f', j, thread});
                                     },
                                     [&] { note({'a', 0, 0}); }};
                prepare_and_emit(jobs, threads);
                // Each thread begins once.  Group j is prepared once, then
                // emitted once by the same thread, after group j - 1 is out
                // and before that thread prepares another; all_prepared
                // comes once, after the last group is prepared.
                ASSERT_EQ(began.size(), static_cast<size_t>(threads));
                std::vector<int64_t> prepared_by(static_cast<size_t>(groups), -1);
                int64_t holding[2] = {-1, -1};  // the group each thread has prepared, not yet emitted
                int64_t out = 0, prepared = 0, after_all = 0;
                bool emitting = false;
                for (const Event &e : log) {
                    const auto j = static_cast<size_t>(e.n);
                    const auto t = static_cast<size_t>(e.piece);
                    if (e.what == 'p') {
                        ASSERT_EQ(prepared_by[j], -1) << "group " << e.n << " prepared twice";
                        ASSERT_EQ(holding[t], -1) << "thread " << t << " prepared group " << e.n << " while holding "
                                                  << holding[t];
                        if (threads == 1) {
                            ASSERT_EQ(e.piece, 0);
                        }
                        prepared_by[j] = e.piece;
                        holding[t] = e.n;
                        prepared++;
                    } else if (e.what == 'e') {
                        ASSERT_EQ(e.n, out) << "emitted out of order";
                        ASSERT_FALSE(emitting) << "group " << e.n << " emitted while another was";
                        ASSERT_EQ(prepared_by[j], e.piece) << "group " << e.n << " emitted by another thread";
                        emitting = true;
                    } else if (e.what == 'f') {
                        ASSERT_EQ(holding[t], e.n);
                        holding[t] = -1;
                        emitting = false;
                        out++;
                    } else {
                        ASSERT_EQ(prepared, groups) << "all prepared, said too soon";
                        after_all++;
                    }
                }
                ASSERT_EQ(out, groups);
                ASSERT_EQ(after_all, 1);
            }
}

// A job that fails, on either thread, at any step: the failure reaches the
// caller once both threads are done, without a wait that never ends; no
// band is remapped before it is read, no group goes out after the failed
// one, and all_prepared does not come unless every group was prepared.
TEST(Schedule, AFailureStopsBothThreadsAndReachesTheCaller)
{
    struct Failed {
        int64_t at;
    };
    for (int threads : {1, 2})
        for (int64_t count : {1, 3, 17})
            for (int64_t at = 0; at < count; at++)
                for (const char step : {'r', 'm', 'p', 'e'}) {
                    if (step == 'r' && at == 0)
                        continue;  // band 0 is read before
                    SCOPED_TRACE(std::string("threads ") + std::to_string(threads) + ", count " +
                                 std::to_string(count) + ", failing " + step + " " + std::to_string(at));
                    std::mutex m;
                    std::vector<Event> log;
                    std::mt19937 rng(static_cast<unsigned>(count * 100 + at));
                    auto note = [&](Event e) {
                        std::lock_guard<std::mutex> lock(m);
                        log.push_back(e);
                        dawdle(rng);
                    };
                    auto maybe_fail = [&](char what, int64_t n, int64_t piece) {
                        if (what == step && n == at && piece == 0)
                            throw Failed{n};
                        note({what, n, piece});
                    };
                    try {
                        if (step == 'r' || step == 'm') {
                            const BandJobs jobs{count, 3, [&](int64_t b) { maybe_fail('r', b, 0); },
                                                [&](int64_t b, int64_t p) { maybe_fail('m', b, p); }};
                            read_and_remap(jobs, threads);
                        } else {
                            const GroupJobs jobs{count, [](int, int) {},
                                                 [&](int64_t j, int) { maybe_fail('p', j, 0); },
                                                 [&](int64_t j, int) { maybe_fail('e', j, 0); },
                                                 [&] { note({'a', 0, 0}); }};
                            prepare_and_emit(jobs, threads);
                        }
                        ADD_FAILURE() << "the failure did not reach the caller";
                    } catch (const Failed &f) {
                        EXPECT_EQ(f.at, at);
                    }
                    for (const Event &e : log) {
                        if (step == 'r' && e.what == 'm') {
                            EXPECT_LT(e.n, at) << "band " << e.n << " remapped, but never read";
                        }
                        if ((step == 'p' || step == 'e') && e.what == 'e') {
                            EXPECT_LT(e.n, at) << "group " << e.n << " went out after the failed one";
                        }
                        if (step == 'p' && e.what == 'a')
                            ADD_FAILURE() << "all prepared, with a group that failed";
                    }
                }
}

TEST(Schedule, OneTellsOfAFailure)
{
    EXPECT_TRUE(first_to_tell());
    EXPECT_FALSE(first_to_tell());
}

} // namespace
