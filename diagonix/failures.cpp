#include "failures.hpp"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

void merror(void *p, const char *what)
{
    if (!p)
        beyond_memory(what);
}

void beyond_memory(const char *what)
{
    fail("Not enough memory for %s\n", what);
}

// Standard error is unbuffered: the line goes out in one write before the
// run ends.
void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    _exit(1);
}

// Written as one block.
void reject()
{
    static const char rejection[] = "Input is not a Fuji image processed by morvi.\n";
    fwrite(rejection, 1, sizeof rejection - 1, stderr);
    _exit(1);
}

void no_picture()
{
    fail("Input shows no turned picture on its first row.\n");
}

void truncated(int64_t row, int64_t h)
{
    fail("Input is truncated: it ends in row %lld of %lld.\n", static_cast<long long>(row),
         static_cast<long long>(h));
}
