// bus.hpp - the process's one connection to NATS, made from configuration on
// first use: ORV_NATS_URL (one URL or a comma-separated cluster list),
// ORV_DOMAIN (prefixes every subject and names the registry bucket) and the
// credentials (ORV_NATS_TOKEN, ORV_NATS_USER/ORV_NATS_PASSWORD,
// ORV_NATS_CREDS, ORV_NATS_CA), which are the domain's trust boundary and
// are never logged. The library reconnects by itself; the bus tracks whether
// the connection is up and tells its listeners when it came back.
//
// Subjects of a domain D:
//   D.ep.<to>.<from>  a frame from endpoint <from> to endpoint <to>; its
//                     reply subject is D.ep.<from>.<to>, so that what the
//                     NATS server answers when nobody listens at <to> (a
//                     "no responders" notice) comes back to <from> naming
//                     <to>, like a refused connect
//   D.hb.<epid>       the endpoint's heartbeat: "" while it lives, "bye" when
//                     a server closes after answering everything, "gone" when
//                     any other endpoint closes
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

    std::string ep_subject(const std::string &to, const std::string &from) const
    {
        return domain + ".ep." + to + "." + from;
    }
    // What an endpoint subscribes to: every frame to it and every notice
    // about its own sends.
    std::string ep_inbox(const std::string &epid) const { return domain + ".ep." + epid + ".*"; }
    std::string hb_subject(const std::string &epid) const { return domain + ".hb." + epid; }
    // The endpoint ids a subject of kind `kind` ("ep" or "hb") names: one
    // for "hb" (into first), two for "ep". false when it is not one of this
    // domain's or an id is malformed.
    bool epids_of(const char *subject, const char *kind, std::string &first, std::string *second = nullptr) const;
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
// disconnection, and each time it broke.
void bus_on_reconnect(std::function<void()> fn);
void bus_on_disconnect(std::function<void()> fn);

// A library status as text for log lines.
const char *nats_text(natsStatus s);

}  // namespace orv::atmi::natsnet
