// kv_registry.hpp - the domain's registry in one JetStream key-value bucket
// ("orv_<domain>"), mirrored in every process by a watcher, so look-ups are
// local reads. Keys (names escaped by kv_key_part: [A-Za-z0-9-] as they are,
// every other byte "_HH"):
//   srv.<epid>            a server process: "pid=", "prog=", "node=", "svc=" lines
//   clt.<epid>            a client endpoint: "pid=", "prog=", "node="
//   svc.<service>.<epid>  a provider of <service>: "pid=", "prog=", "node="
//   dir.<dir>.<name>      the plain registry directories (e.g. subscriptions)
// Entries vanish by themselves: their owner writes them again every
// REFRESH_MS, and a mirror forgets an entry not written for ENTRY_TTL_MS (the
// bucket keeps values no longer than that either), so a process or host that
// vanished is out of every mirror within seconds. A clean exit deletes them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orv::atmi::natsnet {

constexpr int64_t REFRESH_MS = 1000;
constexpr int64_t ENTRY_TTL_MS = 4000;

std::string kv_key_part(const std::string &name);
// The name a key part stands for; false when it is not an escaped name.
bool kv_name_of(const std::string &part, std::string &name);

// Start the mirror (bucket made when missing, every entry read) once per
// process; false with tperrno set (TPESYSTEM, logged).
bool kv_start();

// Write `key`; an owned entry is rewritten by this process every REFRESH_MS
// until kv_delete. false with tperrno set (TPESYSTEM, logged).
bool kv_put(const std::string &key, const std::string &value, bool owned = true);
// Delete `key` (and stop refreshing it). false when the mirror did not hold it.
bool kv_delete(const std::string &key);

// Every live entry whose key starts with `prefix`: (key, value).
std::vector<std::pair<std::string, std::string>> kv_list(const std::string &prefix);
// Changes whenever an entry under `group` (a key up to its last '.',
// e.g. "svc.ECHO" or "dir.sub") comes or goes.
uint64_t kv_stamp(const std::string &group);

// Write every owned entry again (called every REFRESH_MS), and forget those
// of the mirror that went stale.
void kv_refresh();

}  // namespace orv::atmi::natsnet
