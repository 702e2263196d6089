// Pictures written to files, for -o and --dest.  Each frame is turned in
// this process: into a new file beside the target that takes the target's
// name only once the whole picture is written and closed, or, for a
// device or FIFO, straight into it (targets.hpp).  A refused frame, a
// failed write or a stopped run leaves no picture that is not whole.
#pragma once

#include <functional>
#include <vector>

// Turns the frame open as `in` onto `out`, the file named `out_name`; fails
// with a Failure.
using TurnFrame = std::function<void(int in, int out, const char *out_name)>;

// The picture of `frame`, a file or standard input ("-"), to the file
// `target`.  Returns the exit status.
int turn_to_file(const char *frame, const char *target, const TurnFrame &turn);

// The picture of each frame to dir/NAME, NAME the frame's own file name.
// A file already there is left, and the frame refused, unless `overwrite`
// is set; a frame of the run and a picture the run made are never
// replaced.  A failed frame is told and the next one turned.  Returns 1
// when any frame failed, else 0.
int turn_into_folder(const std::vector<const char *> &frames, const char *dir, bool overwrite,
                     const TurnFrame &turn);
