#include "failures.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// "diagonix: FRAME: " in front of every message about a named frame, or
// nothing.  Set before a second thread starts.
std::string prefix;

// The longest message text behind the prefix.
constexpr size_t text_room = 8192;

} // namespace

void name_the_frame(const char *frame)
{
    prefix = frame ? std::string("diagonix: ") + frame + ": " : std::string();
}

bool frame_is_named()
{
    return !prefix.empty();
}

void tell(const Failure &f)
{
    ssize_t ignored = write(2, f.line.data(), f.line.size());
    (void)ignored;
}

void end_with_line(const char *text, size_t n)
{
    // No allocation here: the prefix and the text go out in one write from
    // a line of their own, the prefix cut where it would not fit.
    char line[4096 + text_room];
    const size_t p = std::min(prefix.size(), sizeof line - std::min(n, text_room));
    memcpy(line, prefix.data(), p);
    const size_t t = std::min(n, sizeof line - p);
    memcpy(line + p, text, t);
    ssize_t ignored = write(2, line, p + t);
    (void)ignored;
    _exit(1);
}

void merror(void *p, const char *what)
{
    if (!p)
        beyond_memory(what);
}

void beyond_memory(const char *what, const char *why)
{
    if (why && frame_is_named())
        fail("Not enough memory for %s. %s\n", what, why);
    fail("Not enough memory for %s\n", what);
}

void fail(const char *fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
    vsnprintf(text.data(), text.size(), fmt, again);
    va_end(again);
    text.pop_back();
    throw Failure{prefix + text};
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
