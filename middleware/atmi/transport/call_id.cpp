// call_id.cpp - identifiers of calls: random, so that a process that was
// never called cannot guess one and pass a frame of its own off as a reply.
#include <orv/atmi/transport.hpp>

#include <cerrno>
#include <sys/random.h>

namespace orv::atmi {

uint64_t new_call_id()
{
    uint64_t id = 0;
    // From the kernel's CSPRNG on every call: no state to go stale in a
    // forked child, and a syscall is small next to a call's round trip.
    for (;;)
    {
        ssize_t n = getrandom(&id, sizeof id, 0);
        if (n == (ssize_t)sizeof id && id != 0)
            return id;
        if (n < 0 && errno != EINTR)
            break;
    }
    // getrandom cannot fail on a kernel that has it; never hand out 0 anyway
    return ++id;
}

}  // namespace orv::atmi
