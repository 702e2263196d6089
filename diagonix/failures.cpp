#include "failures.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// "diagonix: FRAME: " in front of every message about a named frame, or
// nothing.  Set once, before a second thread starts.
char prefix[4096];
size_t prefix_length;

// Writes the prefix and the text in one write, so that the lines of runs
// side by side never mix.  Safe in a signal handler.
void put_line(const char *text, size_t n)
{
    char line[sizeof prefix + 8192];
    const size_t p = std::min(prefix_length, sizeof line);
    memcpy(line, prefix, p);
    const size_t t = std::min(n, sizeof line - p);
    memcpy(line + p, text, t);
    ssize_t ignored = write(2, line, p + t);
    (void)ignored;
}

} // namespace

void name_the_frame(const char *frame)
{
    const int n = snprintf(prefix, sizeof prefix, "diagonix: %s: ", frame);
    prefix_length = std::min(static_cast<size_t>(std::max(n, 0)), sizeof prefix - 1);
}

bool frame_is_named()
{
    return prefix_length > 0;
}

void end_with_line(const char *text, size_t n)
{
    put_line(text, n);
    _exit(1);
}

void merror(void *p, const char *what)
{
    if (!p)
        beyond_memory(what);
}

void beyond_memory(const char *what)
{
    fail("Not enough memory for %s\n", what);
}

void fail(const char *fmt, ...)
{
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    end_with_line(text, std::min(static_cast<size_t>(std::max(n, 0)), sizeof text - 1));
}

void reject()
{
    static const char rejection[] = "Input is not a Fuji image processed by morvi.\n";
    end_with_line(rejection, sizeof rejection - 1);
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
