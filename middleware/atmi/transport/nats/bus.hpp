// bus.hpp - the process's one connection to NATS, made from configuration on
// first use: ORV_NATS_URL (one URL or a comma-separated cluster list),
// ORV_DOMAIN (prefixes every subject and names the registry bucket) and the
// credentials (ORV_NATS_TOKEN, ORV_NATS_USER/ORV_NATS_PASSWORD,
// ORV_NATS_CREDS, ORV_NATS_CA), which are the domain's trust boundary and
// are never logged. The library reconnects by itself; the bus tracks whether
// the connection is up and tells its listeners when it came back.
//
// Subjects of a domain D:
//   D.ep.<epid>   frames to endpoint <epid> (the reply subject of every frame
//                 names the sender's endpoint subject)
//   D.hb.<epid>   the endpoint's heartbeat: "" while it lives, "bye" when a
//                 server closes after answering everything, "gone" when any
//                 other endpoint closes
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <functional>
#include <string>

namespace orv::atmi::natsnet {

constexpr size_t DOMAIN_NAME_MAX = 64;

// A domain name: 1..64 characters of [A-Za-z0-9_-]. false with `why` set.
bool valid_domain_name(const std::string &name, std::string &why);

struct Bus
{
    natsConnection *nc = nullptr;
    jsCtx *js = nullptr;
    std::string domain;
    int node = 0;
    int64_t max_payload = 0;

    std::string ep_subject(const std::string &epid) const { return domain + ".ep." + epid; }
    std::string hb_subject(const std::string &epid) const { return domain + ".hb." + epid; }
    // The endpoint id a subject of kind `kind` ("ep" or "hb") names; "" when
    // it is not one of this domain's or the id is malformed.
    std::string epid_of(const char *subject, const char *kind) const;
};

// The process's bus, connected on first use; null with tperrno set
// (TPESYSTEM, with a log line saying what is wrong) when a setting is
// unusable or no NATS server can be reached.
Bus *bus();

// Is the connection up now? When it is not, wait until it is or until
// `until_ms` (now_ms(); 0: do not wait).
bool bus_connected(int64_t until_ms = 0);
// now_ms() when the connection last came up.
int64_t bus_up_since();

// Called (on a library thread) each time the connection is back after a
// disconnection.
void bus_on_reconnect(std::function<void()> fn);

// A library status as text for log lines.
const char *nats_text(natsStatus s);

}  // namespace orv::atmi::natsnet
