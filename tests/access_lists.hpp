// Access lists as the system stores them in extended attributes, for the
// tests of the permissions a written file gets.
#pragma once

#include <string>

// An access list that gives user 65534 read and write, the owner
// `owner_perm` (read and write by default), the group `group_perm` and
// others `others_perm` (nothing by default), with the mask `mask_perm`; as
// the value of system.posix_acl_access or system.posix_acl_default.
std::string named_user_acl(unsigned group_perm = 0, unsigned others_perm = 0, unsigned mask_perm = 6,
                           unsigned owner_perm = 6);

// The value of the extended attribute `name` of `path`, empty for none.
std::string xattr_of(const std::string &path, const char *name);

// Gives `path` the extended attribute `name` with `value`: empty where it
// was given, else the reason it was not.
std::string give_xattr(const std::string &path, const char *name, const std::string &value);
