// admin_client.hpp - orvadmin's conversation with the servers of a domain:
// status queries and stop requests over an endpoint of its own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <orv/atmi/transport.hpp>

namespace orv::admin {

// What a server says about itself (its key=value status lines).
struct ServerStatus
{
    bool answered = false;
    std::map<std::string, std::string> values;  // single-valued keys
    std::vector<std::string> services;          // "svc" lines
    std::vector<std::string> conversations;     // "conv" lines: "service originator"
};

class AdminClient
{
public:
    // false with a message in `error` when no endpoint can be opened
    bool open(std::string &error);
    const std::string &epid() const;

    // Asks every server in `epids` for its status, waiting at most
    // timeout_ms for all answers together.
    std::map<std::string, ServerStatus> status(const std::vector<std::string> &epids, int timeout_ms);

    // Sends a stop request to each server; returns those that confirmed it
    // within timeout_ms.
    std::vector<std::string> stop(const std::vector<std::string> &epids, int timeout_ms);

    void close();
    ~AdminClient() { close(); }

private:
    // sends `kind` to each epid and collects the replies of `reply_kind`
    std::map<std::string, orv::atmi::Frame> ask(const std::vector<std::string> &epids, uint16_t kind,
                                                uint16_t reply_kind, int timeout_ms);
    std::unique_ptr<orv::atmi::Endpoint> ep_;
};

// Parses status lines ("key=value\n"...).
ServerStatus parse_status(const std::string &text);

}  // namespace orv::admin
