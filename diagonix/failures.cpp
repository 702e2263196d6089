#include "failures.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// "diagonix: FRAME: " in front of every message about a named frame, or
// nothing.  Set before a second thread starts.
char prefix[4096];
size_t prefix_length;

// The longest message text behind the prefix.
constexpr size_t text_room = 8192;

// The prefix and the text as one line, cut to fit `line`.
size_t put_together(char *line, size_t room, const char *text, size_t n)
{
    const size_t p = std::min(prefix_length, room);
    memcpy(line, prefix, p);
    const size_t t = std::min(n, room - p);
    memcpy(line + p, text, t);
    return p + t;
}

} // namespace

void name_the_frame(const char *frame)
{
    if (!frame) {
        prefix_length = 0;
        return;
    }
    const int n = snprintf(prefix, sizeof prefix, "diagonix: %s: ", frame);
    prefix_length = std::min(static_cast<size_t>(std::max(n, 0)), sizeof prefix - 1);
}

bool frame_is_named()
{
    return prefix_length > 0;
}

void tell(const Failure &f)
{
    ssize_t ignored = write(2, f.line.data(), f.line.size());
    (void)ignored;
}

void end_with_line(const char *text, size_t n)
{
    char line[sizeof prefix + text_room];
    ssize_t ignored = write(2, line, put_together(line, sizeof line, text, n));
    (void)ignored;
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
    char text[text_room];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char line[sizeof prefix + text_room];
    const size_t length = put_together(line, sizeof line, text, std::min(static_cast<size_t>(std::max(n, 0)), sizeof text - 1));
    throw Failure{std::string(line, length)};
}

void reject(const std::string &why)
{
    if (frame_is_named() && !why.empty())
        fail("Input is not a Fuji image processed by morvi. %s\n", why.c_str());
    fail("Input is not a Fuji image processed by morvi.\n");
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
