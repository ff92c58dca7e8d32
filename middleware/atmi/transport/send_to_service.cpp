// send_to_service.cpp - a call frame to one provider of a service: turns
// taken across calls, unanswered providers last, stale ones removed.
#include <orv/atmi/tperror.hpp>
#include <orv/atmi/transport.hpp>

#include <atmi.h>

#include <atomic>

namespace orv::atmi {

int send_to_service(Endpoint &ep, const char *svc, const std::string &frame, int64_t deadline_ms, long flags,
                    std::string *chosen, std::string_view tail)
{
    static std::atomic<unsigned> turn{0};
    Transport &t = transport();
    // Stale providers are removed as they are found; the list is then read
    // again, a bounded number of times.
    for (int round = 0; round < 4; round++)
    {
        auto prov = t.providers(svc);
        if (!prov)
            return -1;
        size_t n = prov->size();
        size_t first = turn.fetch_add(1, std::memory_order_relaxed) % n;
        // Providers that did not answer a call in time go last: a second pass.
        bool sorted = any_provider_unanswered();
        for (int pass = sorted ? 0 : 1; pass < 2; pass++)
            for (size_t k = 0; k < n; k++)
            {
                const std::string &p = (*prov)[(first + k) % n];
                if (sorted && provider_is_unanswered(p) != (pass == 1))
                    continue;
                if (ep.send(p, frame, tail, deadline_ms, flags) == 0)
                {
                    if (chosen)
                        *chosen = p;
                    return 0;
                }
                if (tperrno != TPENOENT)
                    return -1;
                t.remove_stale(svc, p);
            }
    }
    orv_tpset_error(TPENOENT, "no provider of service [%s] takes requests", svc);
    return -1;
}

}  // namespace orv::atmi
