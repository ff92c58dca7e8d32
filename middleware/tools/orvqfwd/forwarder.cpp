// forwarder.cpp - the worker thread of orvqfwd: takes the messages of the
// automatic queues of its space, calls their services and stores the
// outcome (see forwarder.hpp).
#include "forwarder.hpp"

#include <orv/atmi/config.hpp>
#include <orv/atmi/queue.hpp>
#include <orv/atmi/transport.hpp>
#include <orv/atmi/typed_buffer.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orv::qfwd {

namespace q = orv::atmi::queue;
namespace cfg = orv::atmi::config;
using orv::atmi::now_ms;

namespace {

// How long to wait before trying the store again after it failed.
constexpr int64_t STORE_RETRY_MS = 1000;

// Call the queue's service with the message; true with the reply's wire form
// when it succeeded.
bool call_service(const cfg::QueueDef &qd, const q::MsgInfo &m, std::string &reply, long &urcode, std::string &why)
{
    char *in = nullptr;
    long ilen = 0;
    if (!orv::atmi::buffer_from_wire(m.body.data(), m.body.size(), &in, &ilen))
    {
        why = "the stored message cannot be read";
        return false;
    }
    char *out = nullptr;
    long olen = 0;
    // inside the forwarder's transaction: the service's queue work is part of it
    int rc = tpcall(const_cast<char *>(qd.service.c_str()), in, ilen, &out, &olen, 0);
    int err = tperrno;
    urcode = tpurcode;
    if (in)
        tpfree(in);
    bool ok = rc == 0;
    if (ok && !orv::atmi::buffer_to_wire(out, olen, reply))
    {
        ok = false;
        err = tperrno;
    }
    if (out)
        tpfree(out);
    if (!ok)
        why = tpstrerror(err);
    return ok;
}

// Long enough for the service call (bounded by the call time-out) and the
// stores around it; past it the message is put back without the forwarder.
unsigned long tx_timeout()
{
    int tout = tptoutget();
    return (unsigned long)(tout > 0 ? tout : 30) * 2 + 10;
}

}  // namespace

Forwarder::Forwarder(std::string space) : space_(std::move(space)) {}

Forwarder::~Forwarder()
{
    stop();
    if (stop_fd_ >= 0)
        close(stop_fd_);
}

bool Forwarder::start()
{
    TPQCTL ctl{};
    qdir_ = q::qdir(&ctl);
    if (qdir_.empty())
        return false;
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0)
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Forwarder::stop()
{
    if (!thread_.joinable())
        return;
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0)
        ORV_LOG(G_orv_debug, log_error, "orvqfwd [%s]: cannot wake the worker: %s", space_.c_str(), strerror(errno));
    thread_.join();
}

// One pass over the automatic queues: every message whose time has come.
// false when the worker should stop. next_ms: earliest retry still waiting.
bool Forwarder::serve_queues(int64_t &next_ms)
{
    std::string err;
    auto conf = cfg::domain_config(err);
    const cfg::SpaceDef *sd = conf ? conf->find_space(space_) : nullptr;
    if (!sd)
    {
        userlog("orvqfwd [%s]: %s", space_.c_str(), conf ? "the queue space is no longer configured" : err.c_str());
        next_ms = now_ms() + STORE_RETRY_MS;
        return true;
    }
    uint64_t stop = 0;
    for (const cfg::QueueDef &qd : sd->queues)
    {
        if (!qd.autoq)
            continue;
        for (;;)
        {
            if (read(stop_fd_, &stop, sizeof stop) > 0)
                return false;
            TPQCTL ctl{};
            q::MsgInfo m;
            int64_t nx = 0;
            // taking, calling and storing the reply are one transaction
            if (tpbegin(tx_timeout(), 0) != 0)
            {
                userlog("orvqfwd [%s]: cannot begin a transaction: %s", space_.c_str(), tpstrerror(tperrno));
                next_ms = now_ms() + STORE_RETRY_MS;
                return true;
            }
            if (!q::take_message(space_.c_str(), qd.name.c_str(), m, &nx, &ctl))
            {
                int err = tperrno;
                tpabort(0);
                tperrno = err;
                if (tperrno != TPEDIAGNOSTIC || ctl.diagnostic != QMENOMSG)
                {
                    userlog("orvqfwd [%s]: queue %s: %s", space_.c_str(), qd.name.c_str(), ctl.diagmsg);
                    nx = now_ms() + STORE_RETRY_MS;
                }
                if (nx && (!next_ms || nx < next_ms))
                    next_ms = nx;
                break;
            }
            std::string reply, why;
            long urcode = 0;
            bool ok = call_service(qd, m, reply, urcode, why);
            if (ok)
            {
                const std::string &rq = m.replyqueue.empty() ? qd.replyqueue : m.replyqueue;
                if (!q::finish_message(space_.c_str(), m, rq.c_str(), reply, urcode, &ctl))
                {
                    ok = false;
                    why = std::string("its reply cannot be stored: ") + ctl.diagmsg;
                }
                else if (tpcommit(0) == 0)
                    continue;
                else if (tperrno != TPEABORT)
                {
                    // decided or not, the store and recovery settle it: never retried from here
                    userlog("orvqfwd [%s]: a message of %s: %s", space_.c_str(), qd.name.c_str(), tpstrerror(tperrno));
                    continue;
                }
                else
                    why = "its transaction rolled back";
            }
            if (tpgetlev() && tpabort(0) != 0)
            {
                // left in the transaction: rolled back by recovery, retried afterwards
                userlog("orvqfwd [%s]: a message of %s could not be put back yet: %s", space_.c_str(), qd.name.c_str(),
                        tpstrerror(tperrno));
                next_ms = now_ms() + STORE_RETRY_MS;
                break;
            }
            bool stored;
            if (m.tries < qd.tries)
            {
                ORV_LOG(G_orv_debug, log_warn, "orvqfwd [%s]: %s for a message of %s failed (attempt %d of %d): %s",
                        space_.c_str(), qd.service.c_str(), qd.name.c_str(), m.tries, qd.tries, why.c_str());
                stored = q::retry_message(space_.c_str(), m, now_ms() + qd.retrydelay_s * 1000L, &ctl);
            }
            else
            {
                const std::string &fq = m.failurequeue.empty() ? qd.failurequeue : m.failurequeue;
                userlog("orvqfwd [%s]: %s failed %d times for a message of %s (%s); %s", space_.c_str(),
                        qd.service.c_str(), m.tries, qd.name.c_str(), why.c_str(),
                        fq.empty() ? "no failure queue: message dropped" : ("moved to " + fq).c_str());
                stored = q::fail_message(space_.c_str(), m, fq.c_str(), &ctl);
            }
            if (!stored)
            {
                // it is ready again, only without its retry delay or move
                userlog("orvqfwd [%s]: queue %s: %s", space_.c_str(), qd.name.c_str(), ctl.diagmsg);
                next_ms = now_ms() + STORE_RETRY_MS;
                break;
            }
        }
    }
    return true;
}

void Forwarder::run()
{
    TPQCTL ctl{};
    q::Waiter waiter;
    if (!waiter.arm(qdir_, space_.c_str(), &ctl))
    {
        userlog("orvqfwd [%s]: %s", space_.c_str(), ctl.diagmsg);
        return;
    }
    for (;;)
    {
        int64_t next_ms = 0;
        if (!serve_queues(next_ms))
            break;
        // woken by an enqueue, the next retry, or stop
        waiter.wait(next_ms, stop_fd_);
        uint64_t stop = 0;
        if (read(stop_fd_, &stop, sizeof stop) > 0)
            break;
    }
    tpterm();
}

}  // namespace orv::qfwd
