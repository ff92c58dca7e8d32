// private_dir.hpp - directories that only this user controls: creating one
// with mode 0700, and checking that no other user can change where a path
// leads (the domain directory, the key file, queue and log directories).
#pragma once

#include <string>

namespace orv {

enum class PathFault
{
    none,
    os_error,        // a system call failed (errno in PathCheck::err)
    not_dir,         // not a directory
    link,            // the directory itself is a symbolic link
    foreign_owner,   // owned by another user
    open_to_others,  // group or others may write it
    redirectable,    // another user can change where the path leads
};

struct PathCheck
{
    PathFault fault = PathFault::none;
    int err = 0;          // errno of os_error
    long owner = -1;      // uid that owns `where` (foreign_owner, redirectable)
    std::string where;    // the component at fault
    std::string message;  // says what is wrong, for the caller's refusal
    bool ok() const { return fault == PathFault::none; }
};

// Walks every component of the absolute `path`, following symbolic links as
// the kernel would. Refuses (redirectable) a directory on the way that a user
// other than this one or root owns, or that group or others may write unless
// it is sticky and the entry in it belongs to this user or root; and a
// symbolic link owned by another user. A missing component ends the walk
// once the directory that would hold it passed these checks. The last
// component itself is judged only as an entry of its directory.
PathCheck check_trusted_path(const std::string &path);

// Creates `dir` with mode 0700 when it is missing (its parent must exist),
// then checks that it is a directory, not a symbolic link, owned by this user
// and not writable by group or others.
PathCheck make_private_dir(const std::string &dir);

// make_private_dir for `dir` after checking its path (check_trusted_path)
// and creating the missing directories on the way (mode 0700).
PathCheck make_private_dir_tree(const std::string &dir);

// ${XDG_DATA_HOME:-$HOME/.local/share}/orvane/SUB, the default home of the
// middleware's stored data; "" when neither variable holds an absolute path.
std::string default_data_dir(const char *sub);

// "uid N (name)" or "uid N"
std::string describe_uid(long uid);

}  // namespace orv
