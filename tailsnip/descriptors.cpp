#include "descriptors.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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
// are its descriptors: PROC/PID/fd or PROC/PID/task/TID/fd on any mount
// PROC of the process file system, by whatever name it is reached
// (/proc/self/fd, /dev/fd).  It is told by what it is, the same folder as
// PROC/self/fd (or PROC/self/task/TID/fd), not by its number, which
// another process may have on a mount of another pid namespace.
bool is_own_descriptor_folder(const std::string &folder)
{
    struct statfs fs;
    if (statfs(folder.c_str(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC)
        return false;
    char *real = realpath(folder.c_str(), nullptr);
    if (!real)
        return false;
    const std::string path = real;
    free(real);
    // The words of the path from its end: fd, PID or fd, TID, task, PID.
    std::vector<size_t> slashes;
    for (size_t end = path.size(); end > 0 && slashes.size() < 4;) {
        const size_t slash = path.rfind('/', end - 1);
        if (slash == std::string::npos)
            return false;
        slashes.push_back(slash);
        end = slash;
    }
    auto word = [&](size_t i) {
        const size_t end = i == 0 ? path.size() : slashes[i - 1];
        return path.substr(slashes[i] + 1, end - slashes[i] - 1);
    };
    if (slashes.size() < 2 || word(0) != "fd")
        return false;
    std::string own;
    if (descriptor_number(word(1)) > 0)
        own = path.substr(0, slashes[1]) + "/self/fd";
    if (slashes.size() == 4 && word(2) == "task" && descriptor_number(word(1)) > 0 &&
        descriptor_number(word(3)) > 0)
        own = path.substr(0, slashes[3]) + "/self/task/" + word(1) + "/fd";
    struct stat here, there;
    return !own.empty() && stat(folder.c_str(), &here) == 0 && stat(own.c_str(), &there) == 0 &&
           same_file(here, there);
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

bool names_a_closed_descriptor(const char *name)
{
    if (!held[0] && !held[1] && !held[2])
        return false;
    std::string path = name;
    for (int hops = 0; hops < most_links; hops++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return false;
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        if (is_own_descriptor_folder(folder)) {
            const int fd = descriptor_number(last);
            return fd >= 0 && fd <= 2 && held[fd];
        }
        char to[4096];
        const ssize_t n = readlink(path.c_str(), to, sizeof to);
        if (n <= 0 || n == sizeof to)
            return false;
        const std::string link(to, static_cast<size_t>(n));
        path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    return false;
}
