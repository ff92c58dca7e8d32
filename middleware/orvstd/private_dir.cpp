// private_dir.cpp - private directories and paths that no other user can
// redirect.
#include <orv/std/private_dir.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orv {

namespace {

// as many as the kernel follows before ELOOP
constexpr int MAX_LINKS = 40;

// Root is accepted beside the effective user because root can change any path anyway. The
// effective uid is compared, not the real one, as that is the identity file access is judged by.
bool trusted(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Builds a failed result. An owner of -1 means that no uid is to blame, as for a system error; err
// stays 0 unless an errno value explains the fault.
PathCheck fault(PathFault f, const std::string &where, long owner, std::string message, int err = 0)
{
    PathCheck c;
    c.fault = f;
    c.err = err;
    c.owner = owner;
    c.where = where;
    c.message = std::move(message);
    return c;
}

// The errno value comes in as an argument, so callers read it before building these strings can
// overwrite it.
PathCheck os_error(const std::string &what, const std::string &where, int err)
{
    return fault(PathFault::os_error, where, -1, what + " [" + where + "]: " + strerror(err), err);
}

// Puts the components of path in front of what is still to be walked, in their own order. With [c]
// left to do, a link target x/y gives [x, y, c]. Empty components vanish, so /a//b/ yields just a
// and b.
void push_components(std::deque<std::string> &todo, const std::string &path)
{
    std::deque<std::string> parts;
    size_t at = 0;
    // With at equal to the size, find returns npos, nothing is added and at moves one past the
    // end, which stops the loop; an empty path ends the same way.
    while (at <= path.size())
    {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > at)
            parts.emplace_back(path, at, slash - at);
        at = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The root already ends in a slash, so it is joined without a second one.
std::string join(const std::string &dir, const std::string &name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// Cuts the last component: /a/b gives /a, and both /a and / give /, so going up from the root
// stays there, as the kernel does it.
std::string parent_of(const std::string &dir)
{
    size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// True for an empty queue too. It lets /a/b/. end at b just as /a/b does.
bool only_dots_left(const std::deque<std::string> &todo)
{
    for (auto &n : todo)
        if (n != ".")
            return false;
    return true;
}

// Can a user other than this one or root replace the entry `st` of `dir`
// (null: the entry does not exist yet, and we are about to make it)?
PathCheck judge_entry(const std::string &dir, const struct stat &dst, const std::string &entry, const struct stat *st)
{
    // Comes first because the owner of a directory can grant itself write access, whatever its
    // mode says now.
    if (!trusted(dst.st_uid))
        return fault(PathFault::redirectable, dir, dst.st_uid,
                     "[" + dir + "] belongs to " + describe_uid(dst.st_uid) + ", who can change what [" + entry +
                         "] is");
    // In a sticky directory an entry can be renamed or removed only by its owner, the directory's
    // owner or root. A root-owned directory of mode 1777 therefore passes here, while one of mode
    // 0777 does not.
    bool sticky = (dst.st_mode & S_ISVTX) != 0;
    bool open = (dst.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (open && !sticky)
        return fault(PathFault::redirectable, dir, dst.st_uid,
                     "[" + dir + "] can be written by others, who can change what [" + entry + "] is");
    // Nothing exists to be judged yet, and the entry about to be made will belong to this user.
    if (st == nullptr)
        return PathCheck{};
    // Here an open directory is known to be sticky, so the entry's own owner is the remaining user
    // who could replace it.
    if (open && !trusted(st->st_uid))
        return fault(PathFault::redirectable, entry, st->st_uid,
                     "[" + entry + "] belongs to " + describe_uid(st->st_uid) + " in [" + dir +
                         "], which others can write");
    // Reached with a foreign owner just for directories closed to others, since the check above
    // has already refused foreign entries in open ones.
    if (S_ISLNK(st->st_mode) && !trusted(st->st_uid))
        return fault(PathFault::redirectable, entry, st->st_uid,
                     "[" + entry + "] is a symbolic link owned by " + describe_uid(st->st_uid) +
                         ", who can make it lead elsewhere");
    return PathCheck{};
}

}  // namespace

std::string describe_uid(long uid)
{
    // The number is shown in any case; the name is added if the lookup finds an entry that fits
    // the buffer. getpwuid_r also returns 0 for an unknown uid, which is why found is tested as
    // well.
    std::string s = "uid " + std::to_string(uid);
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        s += std::string(" (") + found->pw_name + ")";
    return s;
}

// Walks the path one component at a time, as the kernel would, and has judge_entry examine each
// name against the directory holding it. Links are expanded in place, so the directories they lead
// through are judged too. A component that does not exist ends the walk, judged by its parent
// alone.
PathCheck check_trusted_path(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return fault(PathFault::os_error, path, -1, "[" + path + "] is not an absolute path", EINVAL);
    std::deque<std::string> todo;
    push_components(todo, path);
    // cur is the directory reached so far and cur_st its status; the two must change together,
    // since judge_entry takes owner and mode from cur_st.
    std::string cur = "/";
    struct stat cur_st;
    if (lstat("/", &cur_st) != 0)
        return os_error("cannot look at", "/", errno);
    int links = 0;
    while (!todo.empty())
    {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".")
            continue;
        if (name == "..")
        {
            // every directory above cur was checked on the way down
            cur = parent_of(cur);
            if (lstat(cur.c_str(), &cur_st) != 0)
                return os_error("cannot look at", cur, errno);
            continue;
        }
        std::string next = join(cur, name);
        struct stat st;
        if (lstat(next.c_str(), &st) != 0)
        {
            // Nothing can exist below a missing name, so what counts is whether someone else could
            // put an entry there first.
            if (errno == ENOENT)
                return judge_entry(cur, cur_st, next, nullptr);
            return os_error("cannot look at", next, errno);
        }
        PathCheck c = judge_entry(cur, cur_st, next, &st);
        if (!c.ok())
            return c;
        // The final entry is judged but not followed or required to be a directory. A link in this
        // place is left for make_private_dir to refuse.
        bool last = only_dots_left(todo);
        if (last)
            return PathCheck{};
        if (S_ISLNK(st.st_mode))
        {
            // Counts links over the whole walk, so two links pointing at each other end in ELOOP
            // instead of looping for good.
            if (++links > MAX_LINKS)
                return os_error("cannot follow", next, ELOOP);
            char target[PATH_MAX];
            // readlink writes no terminator; one byte is kept back for it.
            ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
            if (n < 0)
                return os_error("cannot read the link", next, errno);
            target[n] = '\0';
            // A relative target goes on from cur, the directory holding the link, so cur changes
            // just for an absolute one.
            push_components(todo, target);
            if (target[0] == '/')
            {
                cur = "/";
                if (lstat("/", &cur_st) != 0)
                    return os_error("cannot look at", "/", errno);
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return os_error("cannot pass through", next, ENOTDIR);
        cur = std::move(next);
        cur_st = st;
    }
    return PathCheck{};
}

PathCheck make_private_dir(const std::string &dir)
{
    // Creates one level. An existing entry is no error yet, as the checks below decide whether it
    // will do; they run on a new directory as well.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return os_error("cannot create", dir, errno);
    struct stat st;
    // lstat shows a link itself, where stat would describe the directory it leads to and hide it.
    if (lstat(dir.c_str(), &st) != 0)
        return os_error("cannot look at", dir, errno);
    if (S_ISLNK(st.st_mode))
        return fault(PathFault::link, dir, st.st_uid, "[" + dir + "] is a symbolic link");
    if (!S_ISDIR(st.st_mode))
        return fault(PathFault::not_dir, dir, st.st_uid, "[" + dir + "] is not a directory");
    // Stricter than the walk over the parents: a directory owned by root is refused here unless
    // this process runs as root.
    if (st.st_uid != geteuid())
        return fault(PathFault::foreign_owner, dir, st.st_uid,
                     "[" + dir + "] belongs to " + describe_uid(st.st_uid) + ", not to this user (" +
                         describe_uid(geteuid()) + ")");
    // Write access decides: 0755 passes, 0775 is reported as writable by its group and 0777 by
    // others.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
    {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return fault(PathFault::open_to_others, dir, st.st_uid,
                     "[" + dir + "] can be written by " + ((st.st_mode & S_IWOTH) ? "others" : "its group") +
                         " (mode " + mode + "); it must be private to its user");
    }
    return PathCheck{};
}

PathCheck make_private_dir_tree(const std::string &dir)
{
    // The check comes before the first mkdir, so nothing is created along a path that others can
    // redirect.
    PathCheck c = check_trusted_path(dir);
    // Makes the parents from the top down. Starting at 1 skips the leading slash: for /a/b/c it
    // makes /a, then /a/b, and the last level is left to make_private_dir. Parents that exist
    // already are accepted as they are.
    for (size_t i = 1; c.ok() && i < dir.size(); i++)
        if (dir[i] == '/' && mkdir(dir.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST)
            c = make_private_dir(dir.substr(0, i));  // says why it cannot be made
    return c.ok() ? make_private_dir(dir) : c;
}

std::string default_data_dir(const char *sub)
{
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    // A relative or empty value is passed over and HOME is tried next. If neither is absolute the
    // result is empty, which callers have to test for.
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/orvane/" + sub;
    if (home && *home == '/')
        return std::string(home) + "/.local/share/orvane/" + sub;
    return "";
}

}  // namespace orv
