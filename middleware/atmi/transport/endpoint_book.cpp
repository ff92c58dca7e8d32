// endpoint_book.cpp - the transport's record of its own endpoints.
#include "transport/endpoint_book.hpp"
#include <orv/atmi/tperror.hpp>

#include <atmi.h>

#include <pthread.h>
#include <vector>

namespace orv::atmi {

// A fork while another thread holds a book must not leave the child with a
// lock nobody will release: every book is held across fork.
struct BookForks
{
    static std::vector<EndpointBook *> &all()
    {
        // Never freed, because the fork handlers stay registered until the process ends and may
        // still walk it during exit.
        static auto *v = new std::vector<EndpointBook *>;
        return *v;
    }
    static void lock()
    {
        // Runs in the parent before the fork; afterwards parent and child each release their own
        // copy of every mutex through unlock().
        for (auto *b : all())
            b->mu_.lock();
    }
    static void unlock()
    {
        for (auto *b : all())
            b->mu_.unlock();
    }
};

EndpointBook::EndpointBook()
{
    static std::once_flag once;
    // Once per process: a second registration would make the forking thread lock the same mutexes
    // twice and hang.
    std::call_once(once, [] { pthread_atfork(BookForks::lock, BookForks::unlock, BookForks::unlock); });
    BookForks::all().push_back(this);  // books live as long as their process's transport
}

bool EndpointBook::has(const std::string &id)
{
    std::lock_guard<std::mutex> lk(mu_);
    return eps_.count(id) > 0;
}

void EndpointBook::add(const std::string &id, const EpState &st)
{
    std::lock_guard<std::mutex> lk(mu_);
    // An id that is already present gets its whole state replaced, its services included.
    eps_[id] = st;
}

bool EndpointBook::take(const std::string &id, EpState &out)
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = eps_.find(id);
    if (it == eps_.end())
        return false;
    // The state is handed over before the erase, so the caller still has the service names once
    // the endpoint is gone.
    out = std::move(it->second);
    eps_.erase(it);
    return true;
}

int EndpointBook::add_service(const std::string &id, const char *svc, EpState &after)
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = eps_.find(id);
    if (it == eps_.end())
    {
        orv_tpset_error(TPEPROTO, "advertise [%s]: endpoint [%s] is not open", svc, id.c_str());
        return -1;
    }
    // A duplicate returns 0 and leaves `after` untouched.
    if (!it->second.services.insert(svc).second)
        return 0;
    // A copy made under the lock, so the caller can use it after the mutex is released.
    after = it->second;
    return 1;
}

void EndpointBook::undo_service(const std::string &id, const char *svc)
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = eps_.find(id);
    // An endpoint taken in the meantime is no error here.
    if (it != eps_.end())
        it->second.services.erase(svc);
}

bool EndpointBook::remove_service(const std::string &id, const char *svc, EpState &after)
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = eps_.find(id);
    // An endpoint that is not open gets the same TPENOENT as a service it does not advertise.
    if (it == eps_.end() || !it->second.services.erase(svc))
    {
        orv_tpset_error(TPENOENT, "unadvertise: [%s] is not advertised by this server", svc);
        return false;
    }
    after = it->second;
    return true;
}

}  // namespace orv::atmi
