// conversation.cpp - one side of a conversation: its inbox, filled by the
// thread that reads the endpoint, and the wait for the next frame, which
// differs by who reads that endpoint.
#include <orv/atmi/conv.hpp>

#include "client/context.hpp"

#include <atmi.h>
#include <orvstd.h>

#include <chrono>

namespace orv::atmi {

Conversation::Conversation(Side s, Endpoint *e, std::string p, int32_t cd, uint64_t i, std::string sv)
    : side(s), ep(e), peer(std::move(p)), wire_cd(cd), id(i), svc(std::move(sv))
{}

void Conversation::push(Frame &&f)
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        inbox_.push_back(std::move(f));
    }
    cv_.notify_one();
}

void Conversation::push_gone()
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        gone_ = true;
    }
    cv_.notify_one();
}

int Conversation::next(Frame &out, bool &gone, int64_t deadline_ms, bool noblock)
{
    gone = false;
    bool polled = false;
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lk(mutex_);
            // the service side of a server with dispatch threads: the main
            // loop fills the inbox, this thread only waits for it
            if (side == Side::service && !pump && !noblock)
            {
                auto ready = [&] { return !inbox_.empty() || gone_; };
                if (deadline_ms)
                {
                    // deadlines are CLOCK_MONOTONIC, which steady_clock is
                    auto until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline_ms));
                    cv_.wait_until(lk, until, ready);
                }
                else
                    cv_.wait(lk, ready);
                polled = true;
            }
            // frames that came before the peer's end are still handed out
            if (!inbox_.empty())
            {
                out = std::move(inbox_.front());
                inbox_.pop_front();
                return 1;
            }
            if (gone_)
            {
                gone = true;
                return 1;
            }
        }
        if (noblock && (polled || (side == Side::service && !pump)))
        {
            orv_tpset_error(TPEBLOCK, "conversation with [%s]: nothing has arrived (TPNOBLOCK)", svc.c_str());
            return 0;
        }
        if (!noblock && deadline_ms && now_ms() >= deadline_ms)
        {
            orv_tpset_error(TPETIME, "conversation with [%s]: nothing arrived within the time-out", svc.c_str());
            return 0;
        }
        if (side == Side::service && !pump)
            continue;  // woken early: the deadline is checked above
        int rc = side == Side::originator ? ctx_wait(*ctx, deadline_ms, noblock) : pump(deadline_ms, noblock);
        if (rc < 0)
            return -1;
        polled = true;
    }
}

bool Conversation::take(Frame &out, bool &gone)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!inbox_.empty())
    {
        out = std::move(inbox_.front());
        inbox_.pop_front();
        return true;
    }
    gone = gone_;
    return gone_;
}

int Conversation::poll(Frame &out, bool &gone, bool inbox_only)
{
    gone = false;
    if (take(out, gone))
        return 1;
    if (inbox_only)
        return 0;
    int rc = 0;
    if (side == Side::originator)
        rc = ctx_wait(*ctx, 0, true);
    else if (pump)
        rc = pump(0, true);
    else
        return 0;
    if (rc < 0)
        return -1;
    return take(out, gone) ? 1 : 0;
}

uint64_t conv_new_id() { return new_call_id(); }

}  // namespace orv::atmi
