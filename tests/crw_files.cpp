/*
 * Builds CRW test files, either whole in memory or sparse on disk. crw() lays the header from
 * header() over a zero heap and uses put_word() to store, in the heap's last four bytes, the
 * directory's offset from the heap start at byte 26. write_sparse_crw() writes only the header and
 * that word, so the rest reads as holes.
 */
#include "crw_files.hpp"

#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

void put_word(std::string &file, int64_t at, uint32_t w, bool little)
{
    for (int i = 0; i < 4; i++)
        file[static_cast<size_t>(at + i)] = static_cast<char>(little ? w >> (8 * i) : w >> (8 * (3 - i)));
}

std::string header(bool little)
{
    std::string h = little ? std::string("II\x1a\0\0\0", 6) : std::string("MM\0\0\0\x1a", 6);
    return h + "HEAPCCDR" + "v1.2 cam ID ";  // bytes 14 to 25 are not examined
}

std::string crw(int64_t size, int64_t heap_end, int k, bool little)
{
    std::string file(static_cast<size_t>(heap_end), '\0');
    file.resize(static_cast<size_t>(size), '\xff');
    file.replace(0, 26, header(little));
    // The directory is a two-byte count and k ten-byte entries ending four bytes before heap_end:
    // heap_end 100 and k 3 give w 38, the count at 64 and the word at 96.
    const int64_t w = heap_end - 32 - 10 * k;
    file[static_cast<size_t>(26 + w)] = static_cast<char>(little ? k : 0);
    file[static_cast<size_t>(27 + w)] = static_cast<char>(little ? 0 : k);
    put_word(file, heap_end - 4, static_cast<uint32_t>(w), little);
    return file;
}

void write_sparse_crw(const std::string &path, int64_t size, int64_t heap_end, int64_t mtime)
{
    const std::string head = header(true);
    std::string word(4, '\0');
    put_word(word, 0, static_cast<uint32_t>(heap_end - 32 - 30), true);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // Setting the times comes last, because the writes and ftruncate before it would change them.
    const bool ok = fd >= 0 && pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                    (heap_end == 0 || pwrite(fd, word.data(), 4, heap_end - 4) == 4) && ftruncate(fd, size) == 0 &&
                    (mtime == 0 || futimens(fd, times) == 0);
    if (fd >= 0)
        close(fd);
    if (!ok)
        throw std::runtime_error("cannot write " + path);
}
