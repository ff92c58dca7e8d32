// endpoint_book.hpp - what a transport keeps about the endpoints open in its
// own process (kind, program name, advertised services), for its registry
// entries. Thread-safe; a fork while another thread holds it is safe.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace orv::atmi {

struct EpState
{
    bool server = false;
    std::string prog;
    std::set<std::string> services;
};

class EndpointBook
{
public:
    EndpointBook();

    bool has(const std::string &id);
    void add(const std::string &id, const EpState &st);
    // Forget an endpoint; false when it was not open.
    bool take(const std::string &id, EpState &out);

    // 1: `svc` added (`after`: the endpoint's state with it), 0: it was there
    // already, -1: the endpoint is not open (TPEPROTO set).
    int add_service(const std::string &id, const char *svc, EpState &after);
    // Undo an add_service whose registry entry could not be written.
    void undo_service(const std::string &id, const char *svc);
    // false with TPENOENT set when the endpoint does not advertise `svc`.
    bool remove_service(const std::string &id, const char *svc, EpState &after);

private:
    friend struct BookForks;
    std::mutex mu_;
    std::map<std::string, EpState> eps_;
};

}  // namespace orv::atmi
