// The files tailsnip leaves alone under the options given, or without
// options, and why: each reason is found before anything is written, the
// same way for a dry run as for the run itself, so that a dry run tells
// what the run would do.
#pragma once

#include "command_line.hpp"

#include <string>
#include <sys/stat.h>
#include <vector>

// What the run has met so far: the files named on its command line, and
// the copies it made, or in a dry run would have made.
struct RunRecord {
    std::vector<FileId> named;
    std::vector<FileId> copies;
    std::vector<std::string> copy_names;
};

// The line that tells why the file `name`, opened as `st`, is left alone
// (behind "NAME: "), or empty when nothing stands in the way.  `out_name` is
// where its copy would go.
std::string refusal(const char *name, const struct stat &st, const char *out_name, const Options &o,
                    const RunRecord &run);

// Notes the copy now at `out_name`, made or, in a dry run, foreseen.
void record_copy(RunRecord &run, const char *out_name, bool made);

// Whether the caller may give the file `st` explicit times, as a cut in
// place must: its owner, or root.
bool may_set_times(const struct stat &st);
