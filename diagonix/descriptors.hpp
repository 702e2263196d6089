// The standard descriptors that the caller closed: held from the start so
// that no file the run opens takes one of their numbers, and by their
// names (/dev/stdin, /dev/fd/1, /proc/self/fd/2) still closed; and the
// descriptor that such a name leads to.
#pragma once

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, the
// other way round from its use (0 for writing, 1 and 2 for reading), so
// that reading or writing it fails as on the closed descriptor; where
// /dev/null cannot be opened, on the root folder as a path alone, which
// cannot be read or written at all.
void hold_closed_descriptors();

// The descriptor that `name` leads to through links in this process's
// folders of descriptors (/dev/stdout, /dev/fd/1, /proc/self/fd/1), or -1.
int descriptor_named(const char *name);

// Whether `name` leads, through links, to one of the descriptors held.
bool names_a_closed_descriptor(const char *name);
