// deferred.cpp - deferred replies: the context bytes of a request, the
// requests a server captured and still owes an answer, their restore in
// another thread or server, and the relay of answers given elsewhere.
#include "deferred.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include <atmisrv.h>
#include <orv/std/base64.hpp>
#include <orvstd.h>

#include "caller_route.hpp"
#include "server_state.hpp"

namespace orv::srv {

namespace {

using orv::atmi::FrameHead;
constexpr size_t CTX_TEXT_MAX = 1024;
constexpr const char *CTX_MAGIC = "orvctx 1";
constexpr size_t CAPTURED_MAX = 100000;
constexpr int64_t RELAY_SEND_MAX_MS = 60000;

using Key = std::tuple<std::string, int32_t, uint64_t>;  // caller endpoint, cd, seq

// What is kept per captured request: enough to route a later answer and to discard the entry once
// its deadline is past. The key carries the rest of the call's identity.
struct Captured
{
    int64_t deadline_ms = 0;  // 0: none
    std::string peer;         // the endpoint the request came from
};

std::mutex M_captured_mutex;
std::map<Key, Captured> *M_captured = new std::map<Key, Captured>;

Key key_of(const FrameHead &h) { return Key(h.reply_to, h.cd, h.seq); }

// Capturing the same request again overwrites its entry, as the key is the same. When the table is
// full and stays full, the request is only logged as not restorable; its capture still succeeds.
void remember(const FrameHead &h, const std::string &peer)
{
    std::lock_guard<std::mutex> lk(M_captured_mutex);
    int64_t now = orv::atmi::now_ms();
    // Expired entries are swept only when the table is full, so the full scan is not paid on each
    // capture. Entries with deadline 0 do not expire and stay until answered.
    if (M_captured->size() >= CAPTURED_MAX)  // those nobody can answer any more
        for (auto it = M_captured->begin(); it != M_captured->end();)
            it = (it->second.deadline_ms && it->second.deadline_ms < now) ? M_captured->erase(it) : std::next(it);
    if (M_captured->size() < CAPTURED_MAX)
        (*M_captured)[key_of(h)] = Captured{h.deadline_ms, peer};
    else
        ORV_LOGO(log_warn, "%zu captured requests are waiting for answers: this one cannot be restored elsewhere",
                 M_captured->size());
}

// Whether request k is captured here and unanswered; its peer in *peer.
bool held(const Key &k, bool take, std::string *peer = nullptr)
{
    std::lock_guard<std::mutex> lk(M_captured_mutex);
    auto it = M_captured->find(k);
    if (it == M_captured->end())
        return false;
    if (peer)
        *peer = it->second.peer;
    // Finding and erasing happen under one lock, so when two threads take the same request, just
    // one gets true.
    if (take)
        M_captured->erase(it);
    return true;
}

// Writes the lines in exactly the order parse_context reads them; a change to one needs the same
// change in the other. The transaction id is Base64 because raw bytes could contain a newline or
// NUL and break the line format.
std::string context_text(const FrameHead &h, const std::string &srv)
{
    std::string t = CTX_MAGIC;
    auto kv = [&](const char *k, const std::string &v) {
        t += '\n';
        t += k;
        t += '=';
        t += v;
    };
    kv("srv", srv);
    kv("to", h.reply_to);
    kv("cd", std::to_string(h.cd));
    kv("seq", std::to_string(h.seq));
    kv("deadline", std::to_string(h.deadline_ms));
    kv("flags", std::to_string(h.flags));
    kv("prio", std::to_string(h.prio));
    kv("svc", h.svc);
    kv("cid", h.client_id);
    kv("tran", orv::base64_encode(h.tranid.data(), h.tranid.size()));
    t += '\n';
    return t;
}

// Reads the next "key=value\n" line; false unless its key is `key`.
bool line(const char *&p, const char *end, const char *key, std::string &value)
{
    size_t kl = strlen(key);
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    // The length test comes first so that p[kl] lies inside the line. For "cd=7\n" with key "cd",
    // kl is 2 and the newline is at offset 4, so the value is "7". An empty value such as "cid=\n"
    // passes: offset 4 is still greater than 3. On failure p does not move.
    if (!nl || static_cast<size_t>(nl - p) <= kl || strncmp(p, key, kl) != 0 || p[kl] != '=')
        return false;
    value.assign(p + kl + 1, nl);
    p = nl + 1;
    return true;
}

// Accepts v only if it is consumed whole and lies in lo..hi; out is untouched otherwise. errno is
// cleared first because strtoll sets it on overflow but does not reset it on success.
bool number(const std::string &v, long long lo, long long hi, long long &out)
{
    if (v.empty() || v.size() > 20)
        return false;
    char *e = nullptr;
    errno = 0;
    long long n = strtoll(v.c_str(), &e, 10);
    if (errno || *e || n < lo || n > hi)
        return false;
    out = n;
    return true;
}

bool unsigned_number(const std::string &v, uint64_t &out)
{
    // Signs are refused up front because strtoull accepts a minus and wraps: "-1" would become
    // 18446744073709551615. That largest value has 20 digits, hence the length limit.
    if (v.empty() || v.size() > 20 || v[0] == '-' || v[0] == '+')
        return false;
    char *e = nullptr;
    errno = 0;
    unsigned long long n = strtoull(v.c_str(), &e, 10);
    if (errno || *e)
        return false;
    out = n;
    return true;
}

// The request named by context bytes, or false with a reason.
bool parse_context(const char *data, FrameHead &h, std::string &srv, const char *&why)
{
    // Looks at 1025 bytes at most, so a missing terminator does not lead to an unbounded read; a
    // result of 1025 means the text is too long. The minimum of 9 makes the byte after the
    // 8-character first line readable.
    size_t n = strnlen(data, CTX_TEXT_MAX + 1);
    why = "it is not a server context";
    if (n > CTX_TEXT_MAX || n < strlen(CTX_MAGIC) + 1 || strncmp(data, CTX_MAGIC, strlen(CTX_MAGIC)) != 0 ||
        data[strlen(CTX_MAGIC)] != '\n')
        return false;
    const char *p = data + strlen(CTX_MAGIC) + 1, *end = data + n;
    std::string cd, seq, deadline, flags, prio, tran;
    // The || chain reads the lines strictly in sequence, each call advancing p past its line. The
    // last test, p != end, rejects anything after the tran line.
    if (!line(p, end, "srv", srv) || !line(p, end, "to", h.reply_to) || !line(p, end, "cd", cd) ||
        !line(p, end, "seq", seq) || !line(p, end, "deadline", deadline) || !line(p, end, "flags", flags) ||
        !line(p, end, "prio", prio) || !line(p, end, "svc", h.svc) || !line(p, end, "cid", h.client_id) ||
        !line(p, end, "tran", tran) || p != end)
    {
        why = "a line is missing, out of order or malformed";
        return false;
    }
    // why is set before each group of checks, so a plain return false already carries its reason.
    // It is meaningful only when the result is false.
    why = "it names no valid service";
    if (!orv::atmi::check_service_name(h.svc.c_str(), "tpsrvsetctxdata"))
        return false;
    long long v;
    why = "a value is out of range";
    if (!orv::atmi::valid_epid(srv) || !orv::atmi::valid_epid(h.reply_to) ||
        h.client_id.size() > orv::atmi::CLIENTID_TEXT_MAX || h.svc.empty() ||
        h.svc.size() > XATMI_SERVICE_NAME_LENGTH || !orv::base64_decode(tran, h.tranid) ||
        h.tranid.size() > orv::atmi::TRANID_MAX || !unsigned_number(seq, h.seq))
        return false;
    if (!number(cd, INT32_MIN, INT32_MAX, v))
        return false;
    h.cd = static_cast<int32_t>(v);
    if (!number(deadline, 0, INT64_MAX, v))
        return false;
    h.deadline_ms = v;
    if (!number(flags, 0, UINT32_MAX, v))
        return false;
    h.flags = static_cast<uint32_t>(v);
    if (!number(prio, 0, 100, v))
        return false;
    h.prio = static_cast<int32_t>(v);
    // The kind is not part of the text. A plain call is the right one, since tpsrvgetctxdata2
    // refuses to capture conversations.
    h.kind = orv::atmi::FK_CALL;
    return true;
}

thread_local ServiceCall *t_restored = nullptr;  // the restored call this thread owns

}  // namespace

void send_answer(orv::atmi::Endpoint &ep, const ServiceCall &call, const std::string &frame, int64_t until_ms,
                 std::string_view tail, const std::shared_ptr<const void> &keep)
{
    // relay_via is set only on a call restored from another server's context. Without it the
    // answer goes straight to the caller's route; with it the frame goes to the capturing server,
    // where deferred_relay takes over.
    if (call.relay_via.empty())
        return send_to_caller(ep, call.req, call.peer, frame, until_ms, tail, keep);
    if (ep.send(call.relay_via, frame, tail, keep, until_ms, 0) != 0)
        ORV_LOGO(log_warn, "answer for [%s] not handed to [%s], which holds the request: %s", call.req.reply_to.c_str(),
                 call.relay_via.c_str(), tpstrerror(tperrno));
}

bool deferred_done(ServiceCall *call)
{
    // Drops the entry so the request cannot be restored or answered again. With relay_via set the
    // entry lives in the capturing server, and deferred_relay removes it there.
    if ((call->captured || call->restored) && call->relay_via.empty())
        held(key_of(call->req), true);
    if (!call->restored)
        return false;
    // The outer call becomes current and t_restored is cleared before the delete, so neither is
    // left pointing at freed memory.
    set_current_call(call->outer);
    if (t_restored == call)
        t_restored = nullptr;
    delete call;
    return true;
}

void deferred_relay(orv::atmi::Frame &f)
{
    orv::atmi::Endpoint *ep = server_endpoint();
    std::string peer;
    // Taking the entry makes the first answer the only one: a second for the same request finds
    // nothing and is dropped. peer comes from the capture, not from the server that sent this
    // frame.
    if (!ep || !orv::atmi::valid_epid(f.h.reply_to) || !held(key_of(f.h), true, &peer))
    {
        ORV_LOGO(log_warn, "an answer (kind %u) from [%s] for cd %d of [%s] names no request captured here; dropped",
                 f.h.kind, f.peer.c_str(), f.h.cd, f.h.reply_to.c_str());
        return;
    }
    // the request as it came here decides where its answer goes
    FrameHead req;
    req.svc = f.h.svc;
    req.cd = f.h.cd;
    req.seq = f.h.seq;
    req.reply_to = f.h.reply_to;
    FrameHead h = f.h;
    // On the way here reply_to named the caller so the entry could be found; the frame passed on
    // goes out without it.
    h.reply_to.clear();
    std::string frame;
    if (orv::atmi::frame_encode(h, f.body.data(), f.body.size(), frame))
        send_to_caller(*ep, req, peer, frame, orv::atmi::now_ms() + RELAY_SEND_MAX_MS);
}

}  // namespace orv::srv

using namespace orv::srv;

extern "C" {

char *tpsrvgetctxdata2(char *data, long *len)
{
    ServiceCall *c = current_call();
    orv::atmi::Endpoint *ep = server_endpoint();
    if (!c || c->answered || !ep)
    {
        orv_tpset_error(TPEPROTO, "tpsrvgetctxdata: %s",
                        c ? "the request was answered already" : "not called inside a service");
        return nullptr;
    }
    if (c->conv)
    {
        orv_tpset_error(TPEPROTO, "tpsrvgetctxdata in [%s]: a conversation cannot be answered elsewhere",
                        c->req.svc.c_str());
        return nullptr;
    }
    // A call that was itself restored from another server names that server again, as it is the
    // one holding the request.
    const std::string &srv = c->relay_via.empty() ? ep->id() : c->relay_via;
    std::string t = context_text(c->req, srv);
    long need = static_cast<long>(t.size()) + 1;
    // When the given buffer is too small, *len receives the needed size, terminator included, so
    // the caller can retry with a larger one.
    if (data && (!len || *len < need))
    {
        orv_tpset_error(TPEINVAL, "tpsrvgetctxdata: the context needs %ld bytes", need);
        if (len)
            *len = need;
        return nullptr;
    }
    // Without a buffer from the caller the text goes into malloc memory, which tpsrvfreectxdata
    // releases.
    char *out = data ? data : static_cast<char *>(malloc(static_cast<size_t>(need)));
    if (!out)
    {
        orv_tpset_error(TPEOS, "tpsrvgetctxdata: out of memory");
        return nullptr;
    }
    memcpy(out, t.c_str(), static_cast<size_t>(need));
    if (len)
        *len = need;
    // Only requests held by this server are entered in its table; for a relayed one the entry
    // already exists elsewhere.
    if (c->relay_via.empty())
        remember(c->req, c->peer);
    c->captured = true;
    ORV_LOGO(log_debug, "[%s]: context of cd %d from [%s] captured", c->req.svc.c_str(), c->req.cd,
             c->req.reply_to.c_str());
    return out;
}

void tpsrvfreectxdata(char *data) { free(data); }

int tpsrvsetctxdata(char *data, long flags)
{
    if (flags & ~TPNOAUTBUF)
    {
        orv_tpset_error(TPEINVAL, "tpsrvsetctxdata: flags 0x%lx are not valid here", flags & ~TPNOAUTBUF);
        return -1;
    }
    orv::atmi::Endpoint *ep = server_endpoint();
    if (!ep)
    {
        orv_tpset_error(TPEPROTO, "tpsrvsetctxdata: no server runs in this process");
        return -1;
    }
    if (!data)
    {
        orv_tpset_error(TPEINVAL, "tpsrvsetctxdata: no context given");
        return -1;
    }
    FrameHead h;
    std::string srv;
    const char *why = nullptr;
    if (!parse_context(data, h, srv, why))
    {
        orv_tpset_error(TPEINVAL, "tpsrvsetctxdata: refused: %s", why);
        return -1;
    }
    if (h.deadline_ms && orv::atmi::now_ms() > h.deadline_ms)
    {
        orv_tpset_error(TPETIME, "tpsrvsetctxdata: the request of [%s] for [%s] is past its deadline",
                        h.reply_to.c_str(), h.svc.c_str());
        return -1;
    }
    std::string peer;
    // The entry is only looked up, not taken, so a restore that never leads to an answer leaves
    // the request available. For a context of another server peer stays empty, and the check is
    // made by that server when the answer arrives.
    if (srv == ep->id() && !held(key_of(h), false, &peer))
    {
        orv_tpset_error(TPEPROTO,
                        "tpsrvsetctxdata: the request of [%s] for [%s] was answered already, or never captured",
                        h.reply_to.c_str(), h.svc.c_str());
        return -1;
    }
    auto *c = new ServiceCall;
    c->req = std::move(h);
    c->peer = std::move(peer);
    c->restored = true;
    if (srv != ep->id())
        c->relay_via = srv;
    // a restored call this thread never answered is given up in favour of this one
    ServiceCall *outer = current_call();
    if (t_restored)
    {
        // If the abandoned call is the current one, its own outer is used instead; otherwise the
        // new call would later return the thread to a deleted one.
        if (outer == t_restored)
            outer = t_restored->outer;
        delete t_restored;
    }
    c->outer = outer;
    t_restored = c;
    set_current_call(c);
    ORV_LOGO(log_debug, "[%s]: context of cd %d from [%s] restored%s%s", c->req.svc.c_str(), c->req.cd,
             c->req.reply_to.c_str(), c->relay_via.empty() ? "" : ", answers through ", c->relay_via.c_str());
    return 0;
}

}  // extern "C"
