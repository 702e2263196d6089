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

// A number as the system names a descriptor: digits alone, no sign or
// leading zero; -1 for any other name.
int descriptor_number(const std::string &name)
{
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos ||
        (name.size() > 1 && name[0] == '0'))
        return -1;
    return std::atoi(name.c_str());
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `folder` is this process's folder of descriptors, whose links
// are its descriptors, told by what it is rather than by its name: the
// folder /proc/self/fd (or /proc/thread-self/fd) by any name, a bound
// copy of it among them; or on another mount PROC of the process file
// system, whatever pid namespace that shows, PROC/PID/fd where PROC/PID is
// PROC/self, or PROC/PID/task/TID/fd.
bool is_own_descriptor_folder(const std::string &folder)
{
    struct stat here;
    if (stat(folder.c_str(), &here) != 0 || !S_ISDIR(here.st_mode))
        return false;
    auto is = [&](const std::string &other) {
        struct stat there;
        return stat(other.c_str(), &there) == 0 && same_file(here, there);
    };
    auto same = [](const std::string &a, const std::string &b) {
        struct stat x, y;
        return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && same_file(x, y);
    };
    const std::string up = folder + "/..";
    return is("/proc/self/fd") || is("/proc/thread-self/fd") || is(up + "/../self/fd") ||
           (is(up + "/fd") && same(up + "/../..", up + "/../../../self"));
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
    std::string path = name;
    for (int hops = 0; hops < most_links; hops++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return -1;
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        if (is_own_descriptor_folder(folder))
            return descriptor_number(last);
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
