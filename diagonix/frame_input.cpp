#include "frame_input.hpp"

#include "descriptors.hpp"
#include "failures.hpp"
#include "schedule.hpp"
#include "signals.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The input, read in blocks.  The header is taken from `inbuf` byte by
// byte; the pixel rows are copied from what is left there and then read
// straight into their destination.
int in_fd;
unsigned char inbuf[1 << 16];
size_t inpos, inlen;

// The mapped frame: where its pixel data begins in the file and its rows,
// for the message when the file shrinks; and the whole mapping, from the
// page that holds the first byte of pixel data.
int64_t pixel_start, pixel_rows, pixel_row_bytes;
void *mapping;
size_t mapping_bytes;
// Whether the mapping is already let go: set by the thread that did, read
// once no other runs.
bool unmapped;

int next_byte()
{
    if (inpos == inlen) {
        ssize_t n;
        do
            n = read(in_fd, inbuf, sizeof inbuf);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            fail("Cannot read input: %s\n", strerror(errno));
        if (n == 0)
            return EOF;
        inpos = 0;
        inlen = static_cast<size_t>(n);
    }
    return inbuf[inpos++];
}

// Gives back the byte just taken, as formatted input does with the byte that
// ends a number.
void unget_byte(int c)
{
    if (c != EOF)
        inpos--;
}

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One decimal integer as "%d" takes it: white space, an optional sign, then
// at least one digit.  Returns false when no integer is there; sets
// *too_big when it lies outside the 32-bit range.
bool scan_int(int64_t *value, bool *too_big)
{
    int c;
    do
        c = next_byte();
    while (is_space(c));
    bool negative = c == '-';
    if (c == '+' || c == '-')
        c = next_byte();
    if (c < '0' || c > '9') {
        unget_byte(c);
        return false;
    }
    int64_t n = 0;
    for (; c >= '0' && c <= '9'; c = next_byte())
        n = std::min<int64_t>(n * 10 + (c - '0'), int64_t{1} << 32);
    unget_byte(c);
    *value = negative ? -n : n;
    if (*value < INT32_MIN || *value > INT32_MAX)
        *too_big = true;
    return true;
}

// Reads n bytes of pixel data into dst; returns how many arrived before the
// input ended.
int64_t read_pixels(unsigned char *dst, int64_t n)
{
    int64_t got = std::min<int64_t>(n, static_cast<int64_t>(inlen - inpos));
    memcpy(dst, inbuf + inpos, static_cast<size_t>(got));
    inpos += static_cast<size_t>(got);
    while (got < n) {
        ssize_t r = read(in_fd, dst + got, static_cast<size_t>(std::min<int64_t>(n - got, int64_t{1} << 30)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail("Cannot read input: %s\n", strerror(errno));
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

// Whole rows the mapped file still holds.  Only async-signal-safe calls.
int64_t rows_still_held()
{
    struct stat st;
    int64_t rows = 0;
    if (fstat(in_fd, &st) == 0)
        rows = std::clamp<int64_t>((st.st_size - pixel_start) / pixel_row_bytes, 0, pixel_rows - 1);
    return rows;
}

// Where the pages that the file no longer holds cannot even be replaced
// by zeros, the run ends at once with the truncation message.  Only
// async-signal-safe calls.
[[noreturn]] void shrunk_beyond_repair()
{
    // Both threads may find it; one tells, the other waits for the end.
    if (!first_to_tell())
        for (;;)
            pause();
    const int64_t rows = rows_still_held();
    char text[96] = "Input is truncated: it ends in row ";
    size_t n = strlen(text);
    auto put = [&](int64_t v) {
        char digits[24];
        int d = 0;
        do
            digits[d++] = static_cast<char>('0' + v % 10);
        while ((v /= 10) > 0);
        while (d > 0)
            text[n++] = digits[--d];
    };
    put(rows + 1);
    memcpy(text + n, " of ", 4);
    n += 4;
    put(pixel_rows);
    memcpy(text + n, ".\n", 2);
    n += 2;
    end_with_line(text, n);
}

} // namespace

int open_frame(const char *name)
{
    if (strcmp(name, "-") == 0)
        return 0;
    if (names_a_closed_descriptor(name))
        fail("%s\n", strerror(ENOENT));
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int err = errno;
        if (fd >= 0)
            close(fd);
        fail("%s\n", strerror(err));
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        fail("%s\n", strerror(EISDIR));
    }
    return fd;
}

void begin_input(int fd)
{
    in_fd = fd;
    inpos = inlen = 0;
}

int scan_header(int64_t *w, int64_t *h, int64_t *v, bool *too_big, HeaderStop *stop)
{
    // The input's first bytes, for the kind of file it is: what the "P6"
    // test took, and where it failed and a reason is told (for a named
    // frame), the next ones too, however slowly they come.
    const int p = next_byte();
    const int six = p == 'P' ? next_byte() : EOF;
    if (six != '6') {
        stop->field = 0;
        for (int c : {p, six})
            if (c != EOF)
                stop->first[stop->first_bytes++] = static_cast<unsigned char>(c);
        for (int c; frame_is_named() && stop->first_bytes > 0 && stop->first_bytes < sizeof stop->first &&
                    (c = next_byte()) != EOF;)
            stop->first[stop->first_bytes++] = static_cast<unsigned char>(c);
        return 0;
    }
    stop->first[0] = 'P';
    stop->first[1] = '6';
    stop->first_bytes = 2;
    int fields = 0;
    for (int64_t *n : {w, h, v}) {
        if (!scan_int(n, too_big)) {
            stop->field = fields + 1;
            stop->byte = next_byte();
            return fields;
        }
        fields++;
    }
    if (next_byte() == EOF) {
        stop->field = 4;
        return fields;
    }
    return fields + 1;
}

void read_rows(unsigned char *dst, int64_t r0, int64_t count, int64_t row_bytes, int64_t h)
{
    int64_t got = read_pixels(dst, count * row_bytes);
    if (got < count * row_bytes)
        truncated(r0 + got / row_bytes + 1, h);
}

const unsigned char *map_pixels(int64_t wanted, int64_t *available, int64_t h, int64_t row_bytes)
{
    struct stat st;
    const off_t pos = lseek(in_fd, 0, SEEK_CUR);
    if (pos < 0 || fstat(in_fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    const int64_t start = pos - static_cast<int64_t>(inlen - inpos);  // the first byte of pixel data
    *available = std::clamp<int64_t>(st.st_size - start, 0, wanted);
    if (*available == 0)
        return nullptr;
    const int64_t page = sysconf(_SC_PAGESIZE);
    const int64_t first = start / page * page;
    mapping_bytes = static_cast<size_t>(start - first + *available);
    void *p = mmap(nullptr, mapping_bytes, PROT_READ, MAP_SHARED, in_fd, first);
    if (p == MAP_FAILED)
        return nullptr;
    mapping = p;
    pixel_start = start;
    pixel_rows = h;
    pixel_row_bytes = row_bytes;
    clear_frame_shrunk();
    watch_mapping(mapping, mapping_bytes, shrunk_beyond_repair);
    return static_cast<const unsigned char *>(mapping) + (start - first);
}

void map_in(int first, int count)
{
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t share = (mapping_bytes / static_cast<size_t>(count) + page - 1) / page * page;
    const size_t from = share * static_cast<size_t>(first);
#ifdef MADV_POPULATE_READ  // Linux 5.14; older C libraries do not name it
    if (from < mapping_bytes)
        madvise(static_cast<char *>(mapping) + from, std::min(share, mapping_bytes - from), MADV_POPULATE_READ);
#endif
}

void check_still_whole()
{
    if (frame_shrunk())
        truncated(rows_still_held() + 1, pixel_rows);
}

void unmap_frame()
{
    if (!mapping)
        return;
    unwatch_mapping();
    munmap(mapping, mapping_bytes);
    unmapped = true;
}

void let_go_of_frame()
{
    if (!unmapped)
        unmap_frame();
    mapping = nullptr;
    unmapped = false;
}
