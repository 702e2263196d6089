#include "access_lists.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/xattr.h>
#include <tuple>

std::string named_user_acl(unsigned group_perm, unsigned others_perm, unsigned mask_perm, unsigned owner_perm)
{
    // A version word, then entries of a tag, permissions and an id, each
    // little-endian: the owner, a named user, the group, the mask, others.
    std::string acl;
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; i++)
            acl += static_cast<char>(value >> (8 * i) & 0xff);
    };
    put(2, 4);
    for (const auto &[tag, perm, id] : {std::tuple{0x01u, owner_perm, ~0u}, {0x02u, 6u, 65534u}, {0x04u, group_perm, ~0u},
                                        {0x10u, mask_perm, ~0u}, {0x20u, others_perm, ~0u}}) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return acl;
}

std::string xattr_of(const std::string &path, const char *name)
{
    char value[4096];
    const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n > 0 ? std::string(value, static_cast<size_t>(n)) : std::string();
}

std::string give_xattr(const std::string &path, const char *name, const std::string &value)
{
    return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0 ? std::string() : strerror(errno);
}
