#include "descriptors.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Which of 0, 1 and 2 the caller closed.
bool held[3];

// Links followed at most, as the system follows them.
constexpr int most_links = 40;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

void hold_closed_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int got = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got < 0)
            got = open("/", O_PATH);
        held[fd] = got == fd;
    }
}

int descriptor_named(const char *name)
{
    // This process's folders of descriptors, whose links are its descriptors.
    struct stat fds, thread_fds;
    const bool have_fds = stat("/proc/self/fd", &fds) == 0;
    const bool have_thread_fds = stat("/proc/thread-self/fd", &thread_fds) == 0;
    if (!have_fds && !have_thread_fds)
        return -1;
    std::string path = name;
    for (int hops = 0; hops < most_links; hops++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return -1;
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        struct stat dir;
        if (stat(folder.c_str(), &dir) == 0 &&
            ((have_fds && same_file(dir, fds)) || (have_thread_fds && same_file(dir, thread_fds)))) {
            // The system's own names of descriptors: digits alone, no sign
            // or leading zero.
            if (last.empty() || last.size() > 9 || last.find_first_not_of("0123456789") != std::string::npos ||
                (last.size() > 1 && last[0] == '0'))
                return -1;
            return std::atoi(last.c_str());
        }
        char to[4096];
        const ssize_t n = readlink(path.c_str(), to, sizeof to);
        if (n <= 0 || n == sizeof to)
            return -1;
        const std::string link(to, static_cast<size_t>(n));
        path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    return -1;
}

bool names_a_closed_descriptor(const char *name)
{
    if (!held[0] && !held[1] && !held[2])
        return false;
    const int fd = descriptor_named(name);
    return fd >= 0 && fd <= 2 && held[fd];
}
