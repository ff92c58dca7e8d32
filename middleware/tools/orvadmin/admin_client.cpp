// admin_client.cpp - status and stop requests to the servers of a domain.
#include "admin_client.hpp"

#include <orv/std/kv_lines.hpp>

#include <set>

namespace orv::admin {

namespace atmi = orv::atmi;

bool AdminClient::open(std::string &error)
{
    ep_ = atmi::transport().open_endpoint(atmi::EndpointRole::client, "orvadmin");
    if (!ep_)
    {
        error = tpstrerror(tperrno);
        return false;
    }
    return true;
}

const std::string &AdminClient::epid() const
{
    // Static, so the returned reference stays valid when there is no endpoint.
    static const std::string none;
    return ep_ ? ep_->id() : none;
}

void AdminClient::close()
{
    // Makes a second call harmless; the destructor calls close again after an explicit one.
    if (ep_)
    {
        atmi::transport().withdraw(*ep_);
        ep_->close();
        ep_.reset();
    }
}

namespace {
// Matches replies to requests by sequence number. It holds references to the maps of ask, so it
// must not outlive that call.
struct ReplySink : atmi::FrameSink
{
    uint16_t reply_kind;
    std::map<uint64_t, std::string> &by_seq;  // seq -> epid asked
    std::map<std::string, atmi::Frame> &out;
    ReplySink(uint16_t k, std::map<uint64_t, std::string> &s, std::map<std::string, atmi::Frame> &o)
        : reply_kind(k), by_seq(s), out(o)
    {}
    void on_frame(atmi::Frame &&f) override
    {
        auto it = by_seq.find(f.h.seq);
        if (f.h.kind != reply_kind || it == by_seq.end())
            return;
        out[it->second] = std::move(f);
        // Removing the entry makes a second reply with the same number count as unknown, so it is
        // dropped.
        by_seq.erase(it);
    }
    void on_peer_closed(const std::string &peer) override
    {
        // a server that went away answers nothing more
        for (auto it = by_seq.begin(); it != by_seq.end();)
            it = it->second == peer ? by_seq.erase(it) : std::next(it);
    }
};
}  // namespace

// Sends all requests first, then collects replies until none is pending or the shared deadline
// passes: three silent servers with a timeout of 5000 ms cost about 5 seconds, not 15. Servers
// that did not reply are absent from the result. Needs a successful open first, since ep_ is used
// unchecked.
std::map<std::string, atmi::Frame> AdminClient::ask(const std::vector<std::string> &epids, uint16_t kind,
                                                    uint16_t reply_kind, int timeout_ms)
{
    std::map<std::string, atmi::Frame> out;
    std::map<uint64_t, std::string> pending;
    int64_t deadline = atmi::now_ms() + timeout_ms;
    uint64_t seq = 1;
    for (auto &to : epids)
    {
        atmi::FrameHead h;
        h.kind = kind;
        h.seq = seq;
        // a server that gets to it later ignores it: the operator was told
        // it did not answer
        h.deadline_ms = deadline;
        h.reply_to = ep_->id();
        std::string frame;
        if (!atmi::frame_encode(h, nullptr, 0, frame))
            continue;
        // Only requests that went out are waited for. Replies are handled only inside wait below,
        // so adding the entry after the send loses none.
        if (ep_->send(to, frame, deadline, 0) == 0)
            pending[seq] = to;
        seq++;
    }
    ReplySink sink(reply_kind, pending, out);
    while (!pending.empty())
    {
        // Computed anew each time, because one wait may return before all replies are in.
        int64_t left = deadline - atmi::now_ms();
        if (left <= 0)
            break;
        // On a failure the replies collected so far are still returned.
        if (ep_->wait(static_cast<int>(left), sink) < 0)
            break;
    }
    return out;
}

std::map<std::string, ServerStatus> AdminClient::status(const std::vector<std::string> &epids, int timeout_ms)
{
    std::map<std::string, ServerStatus> out;
    // A server that gave no reply has no entry here, rather than one with answered set to false.
    for (auto &[epid, f] : ask(epids, atmi::FK_ADMIN_STATUS, atmi::FK_ADMIN_STATUS_REPLY, timeout_ms))
        out[epid] = parse_status(f.body.str());
    return out;
}

std::vector<std::string> AdminClient::stop(const std::vector<std::string> &epids, int timeout_ms)
{
    std::vector<std::string> out;
    // The reply itself is the confirmation; its body is not read. The ids come out in map order,
    // not in the order asked.
    for (auto &[epid, f] : ask(epids, atmi::FK_ADMIN_STOP, atmi::FK_ADMIN_STOP_REPLY, timeout_ms))
        out.push_back(epid);
    return out;
}

ServerStatus parse_status(const std::string &text)
{
    ServerStatus st;
    st.answered = true;
    // Repeated svc and conv lines add up, while for other keys the last value wins. The views are
    // copied into strings, so the result does not depend on text.
    kv_each(text, [&](std::string_view k, std::string_view v) {
        if (k == "svc")
            st.services.emplace_back(v);
        else if (k == "conv")
            st.conversations.emplace_back(v);
        else
            st.values[std::string(k)] = v;
    });
    return st;
}

}  // namespace orv::admin
