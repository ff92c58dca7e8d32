// socket_ops.cpp - Unix stream socket mechanics (see socket_ops.hpp).
#include "transport/unix/socket_ops.hpp"

#include <orv/atmi/transport.hpp>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orv::atmi::unixsock {

namespace {

constexpr int CONNECT_RETRY_US = 1000;

// The address of `path`; false (ENAMETOOLONG) when it does not fit (the
// domain checks its paths, so this is a last guard).
bool address_of(const std::string &path, sockaddr_un &sa)
{
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path)
    {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A new non-blocking socket and the address of `path`; -1 with errno set.
int new_socket(const std::string &path, sockaddr_un &sa)
{
    if (!address_of(path, sa))
        return -1;
    return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// close() that keeps the errno of what failed before it.
void close_keep_errno(int fd)
{
    int e = errno;
    ::close(fd);
    errno = e;
}

}  // namespace

int listen_at(const std::string &path)
{
    sockaddr_un sa;
    int fd = new_socket(path, sa);
    if (fd < 0)
        return -1;
    unlink(path.c_str());  // a stale socket of a dead process with our id
    if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, SOMAXCONN) != 0)
    {
        close_keep_errno(fd);
        return -1;
    }
    return fd;
}

int connect_to(const std::string &path, int64_t give_up_ms, bool once)
{
    sockaddr_un sa;
    int fd = new_socket(path, sa);
    if (fd < 0)
        return -1;
    for (;;)
    {
        if (connect(fd, (sockaddr *)&sa, sizeof sa) == 0)
            return fd;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN || once || now_ms() >= give_up_ms)
            break;
        usleep(CONNECT_RETRY_US);
    }
    close_keep_errno(fd);
    return -1;
}

int accept_one(int lfd)
{
    for (;;)
    {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

bool peer_credentials(int fd, uid_t &uid, pid_t &pid)
{
    ucred cr{};
    socklen_t l = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &l) != 0)
        return false;
    uid = cr.uid;
    pid = cr.pid;
    return true;
}

void raise_send_buffer(int fd, int bytes)
{
    int cur = 0;
    socklen_t len = sizeof cur;
    // the kernel reports twice what was set: its bookkeeping is counted too
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &cur, &len) == 0 && cur >= 2 * bytes)
        return;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace orv::atmi::unixsock
