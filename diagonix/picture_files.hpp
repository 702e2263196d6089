// Pictures written to files, for -o and --dest.  Each frame is turned by a
// child process whose standard output is a new file in the target's folder:
// unnamed where the system allows, else under a temporary name that the
// signals ending a run remove.  The file gets the target's name only once
// the child has written the whole picture, and is dropped otherwise, so a
// refused frame, a failed write or a stopped run leaves no picture that is
// not whole.
#pragma once

#include <functional>
#include <vector>

// Turns one frame, a file or standard input ("-"), onto standard output;
// returns the exit status.
using TurnFrame = std::function<int(const char *frame)>;

// The picture of `frame` to the file `target`, which is replaced only once
// the new picture is whole.  Returns the exit status.
int turn_to_file(const char *frame, const char *target, const TurnFrame &turn);

// The picture of each frame to dir/NAME, NAME the frame's own file name.
// A file already there is left, and the frame refused, unless `overwrite`
// is set; a frame of the run and a picture the run made are never
// replaced.  A failed frame is told and the next one turned.  Returns 1
// when any frame failed, else 0.
int turn_into_folder(const std::vector<const char *> &frames, const char *dir, bool overwrite,
                     const TurnFrame &turn);
