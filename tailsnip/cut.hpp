// Cutting a file to its head where it lies.
#pragma once

#include <cstdint>
#include <sys/stat.h>

// Cuts the file `name`, opened as `st` with `size` bytes, to its first `end`
// bytes, and gives it back its access and modification times.  The file is
// left as it is when it changed since it was opened (another name, a
// rewrite) or when its times could not be given back.  The bytes kept are
// never rewritten: the cut is one step, which the signals that end a run
// wait for.  Returns 0, or 1 after reporting why not.
int cut_in_place(const char *name, const struct stat &st, int64_t size, int64_t end);
