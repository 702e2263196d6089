// The signals of a run, all handled here: those that end it, which first
// remove the temporary name of a picture being written, and the fault of a
// mapped frame file that shrinks under the program.
#pragma once

#include <cstddef>

// For runs that write pictures to files.  From here on, an interrupt,
// termination, hang-up, quit, alarm, user signal or processor-time limit
// first removes the temporary name set below, then ends the run by the same
// signal; a signal the caller ignored stays ignored.  A file-size limit and
// a FIFO whose reader went away fail the write ("File too large", "Broken
// pipe") instead of ending the run.
void clean_up_on_ending_signals();

// Holds back the signals that end a run, so that a step that names or
// removes a file is never half done; then gives back the mask the run had,
// with what the caller held back still held.  Not nested; only while no
// second thread runs.
void hold_ending_signals(bool hold);

// The temporary name that an ending signal removes, or null for none; set
// with the signals held.
void set_pending_temp(const char *path);

// From here on, a read of a page of the mapping [start, start + bytes) that
// the file no longer holds finds zeros, from that page to the mapping's end,
// and marks the frame shrunk (schedule.hpp); the reader goes on.  Where the
// zeros cannot be put there, the temporary name is removed and `beyond`
// ends the run.
void watch_mapping(const void *start, size_t bytes, void (*beyond)());

// The mapping is about to go: a fault there is no longer the frame's.
void unwatch_mapping();
