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

// Whether `folder` is this process's folder of descriptors, whose links
// are its descriptors: PROC/PID/fd or PROC/PID/task/TID/fd on any mount of
// the process file system, by whatever name it is reached
// (/proc/self/fd, /dev/fd).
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
    // The last words of the path, from the end.
    std::vector<std::string> words;
    for (size_t end = path.size(); end > 0 && words.size() < 4;) {
        const size_t slash = path.rfind('/', end - 1);
        words.push_back(path.substr(slash + 1, end - slash - 1));
        if (slash == std::string::npos || slash == 0)
            break;
        end = slash;
    }
    const std::string pid = std::to_string(getpid());
    return (words.size() >= 2 && words[0] == "fd" && words[1] == pid) ||
           (words.size() >= 4 && words[0] == "fd" && descriptor_number(words[1]) > 0 && words[2] == "task" &&
            words[3] == pid);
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
