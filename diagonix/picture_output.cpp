#include "picture_output.hpp"

#include "failures.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The most bytes written in one call.  A file system may cache a larger
// write in larger blocks of memory, and in a virtual machine that hands free
// memory back to its host, blocks of a megabyte or more can be many times
// slower to come by than small ones.
constexpr int64_t write_bytes = 512 << 10;

// Asks for arrays that are written and read over and over to be backed by
// huge pages where the system has them, for far fewer page faults and
// address translations, and maps them in at once.  Called before a second
// thread runs: on a virtual machine, the 11 MB of a 4000 x 4000 frame's
// arrays came in 1.5 ms that way, while the two threads first touching them
// as they built their first groups often waited 10 to 30 ms for them.  Only
// hints: where they fail, pages come as they are first written.
void map_in_huge_pages(void *p, int64_t n)
{
    const uintptr_t page = 4096;
    uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(n)) & ~(page - 1);
    if (end <= first)
        return;
    madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE  // Linux 5.14; older C libraries do not name it
    madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
#endif
}

// The output's descriptor, and its file's name or null for standard
// output.  Set before a second thread starts.
int out_fd = 1;
const char *out_name;

} // namespace

Block zeroed(int64_t n)
{
    return Block(static_cast<unsigned char *>(calloc(static_cast<size_t>(std::max<int64_t>(n, 1)), 1)));
}

unsigned char *output_arrays(int64_t n, int64_t align, Block *block)
{
    *block = zeroed(n + align);
    if (!*block)
        return nullptr;
    const auto a = static_cast<uintptr_t>(align);
    unsigned char *out = block->get() + (a - reinterpret_cast<uintptr_t>(block->get()) % a) % a;
    if (align > 1)
        map_in_huge_pages(out, n);
    return out;
}

void begin_output(int fd, const char *name)
{
    out_fd = fd;
    out_name = name;
}

void write_all(const void *p, int64_t n)
{
    const char *s = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t r = write(out_fd, s, static_cast<size_t>(std::min(n, write_bytes)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && out_name)
            fail("%s: %s\n", out_name, strerror(errno));
        if (r < 0)
            fail("Cannot write output: %s\n", strerror(errno));
        s += r;
        n -= r;
    }
}

void write_header(int64_t width, int64_t height, int64_t v)
{
    char header[64];
    const int n = snprintf(header, sizeof header, "P6\n%lld %lld\n%lld\n", static_cast<long long>(width),
                           static_cast<long long>(height), static_cast<long long>(v));
    write_all(header, n);
}
