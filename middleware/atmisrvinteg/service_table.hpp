// service_table.hpp - the services this server advertises: name, function
// name and service function, as the dispatcher needs them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <atmi.h>

namespace orv::srv {

constexpr size_t MAX_SERVICES = 48;

struct ServiceEntry
{
    std::string svc;
    std::string fname;
    void (*func)(TPSVCINFO *) = nullptr;
};

class ServiceTable
{
public:
    // The function of an advertised service, its function name copied to
    // fname (cut to XATMI_SERVICE_NAME_LENGTH bytes and terminated); null
    // when the service is not advertised. On the way of every request: what
    // a thread found last it finds again without the lock while the table
    // has not changed.
    using Func = void (*)(TPSVCINFO *);
    Func find(const std::string &svc, char (&fname)[XATMI_SERVICE_NAME_LENGTH + 1]);
    std::vector<ServiceEntry> snapshot();
    size_t size();
    // TPEMATCH / TPELIMIT checks and insertion in one step; 0 or the error
    int add(const ServiceEntry &e);
    bool remove(const std::string &svc);
    void clear();

private:
    void changed();  // caller holds mutex_

    std::mutex mutex_;
    std::vector<ServiceEntry> entries_;
    std::atomic<uint64_t> gen_{1};  // moves with every change of entries_
};

ServiceTable &service_table();

}  // namespace orv::srv
