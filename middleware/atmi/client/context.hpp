// context.hpp - ATMI contexts: what a thread's conversation with the domain
// consists of (its endpoint, outstanding calls, call settings, the private
// slot of the layer above, and per-subsystem extension state), and the hooks
// through which later subsystems (conversations, notifications, ...) receive
// the frames that arrive at a context's endpoint.
//
// A context is used by one thread at a time: the thread it is attached to
// (tpsetctxt moves it). Nothing in a Context is locked; the attach rules are.
#pragma once

#include <orv/std/scratch.hpp>
#include <orv/atmi/transport.hpp>

#include <atmi.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace orv::atmi {

constexpr int MAX_CALLS = 1024;  // outstanding calls per context (cd 1..MAX_CALLS)
constexpr int DEFAULT_PRIO = 50;
// Frames of a call from peers it has not (yet) been seen to go to: a reply
// may overtake the notice that the call went on to its sender.
constexpr size_t MAX_HELD_FRAMES = 4;

struct CallSlot
{
    bool used = false;
    bool done = false;  // reply (or failure) is in `reply`
    bool sync = false;  // a tpcall's own slot, never handed out by TPGETANY
    uint64_t seq = 0;
    int64_t deadline_ms = 0;
    int64_t sent_ms = 0;       // to say how long a timed-out call waited
    bool server_gone = false;  // failed because its server closed the connection
    std::string target;        // endpoint the request went to (or a forward moved it to)
    std::string svc;
    bool tran = false;  // carried the context's global transaction
    Frame reply;
    std::vector<Frame> held;  // replies and notices from other peers, unvouched

    // Unused again; the strings keep their room for the next call, every
    // other member is as a new slot has it.
    void reset()
    {
        used = done = sync = server_gone = tran = false;
        seq = 0;
        deadline_ms = sent_ms = 0;
        target.clear();
        svc.clear();
        reply.reset();
        reply.body.shrink_to_fit();  // a slot keeps no message's room
        held.clear();
    }
};

// A server a call went on to, to be told that we wait for it (FK_WATCH).
struct WatchTarget
{
    std::string epid;
    int cd = 0;
    uint64_t seq = 0;
    int64_t deadline_ms = 0;
};

// Per-subsystem state slots of a context, freed with it.
enum CtxExt
{
    CTX_EXT_CONV,
    CTX_EXT_UNSOL,
    CTX_EXT_TRAN,
    CTX_EXT_QUEUE,
    CTX_EXT_EVENT,
    CTX_EXT_SPARE1,
    CTX_EXT_SPARE2,
    CTX_EXT_MAX
};

class Context final : public FrameSink
{
public:
    explicit Context(long h, bool autod);
    ~Context() override;

    long handle;
    bool auto_destroy;

    // association with the domain
    bool joined = false;  // tpinit called, or a first call made
    long init_flags = 0;  // TPINIT flags (TPU_*)
    std::unique_ptr<Endpoint> ep;
    CLIENTID cltid{};
    std::string cltid_text;

    // call settings
    int blk_next = 0;       // tpsblktime TPBLK_NEXT, seconds (0: none)
    int blk_all = 0;        // tpsblktime TPBLK_ALL
    bool prio_set = false;  // tpsprio for the next call
    int prio_next = DEFAULT_PRIO;
    int last_prio = DEFAULT_PRIO;

    // outstanding calls
    std::vector<CallSlot> calls;  // index = cd
    int next_cd = 1;
    int outstanding = 0;
    std::deque<int> arrived;            // cds of tpacalls in the order their replies came
    std::vector<WatchTarget> to_watch;  // servers our calls went on to, not yet told

    Scratch scratch;       // frame being built (capacity kept)
    FrameHead head;        // head of the request being built (its strings keep their room)
    void *priv = nullptr;  // orv_ctx_priv_get
    std::string tranid;    // current global transaction, set by that layer
    std::shared_ptr<void> ext[CTX_EXT_MAX];

    // Remember that the reply of cd is in, for TPGETANY.
    void note_arrival(int cd);

    void on_frame(Frame &&f) override;
    // A reply or forward notice for the call in slot cd, from its target.
    void take_call_frame(int cd, Frame &&f);
    void on_peer_closed(const std::string &peer) override;
    void on_peer_left(const std::string &peer) override;
};

// The calling thread's context, created (and attached) when it has none.
// Null only when memory runs out (tperrno set).
Context *ctx_current();
// The calling thread's context or null; creates nothing.
Context *ctx_current_if_any();

// The context's endpoint, opened on first use (this joins the domain:
// listening socket and client entry). Null with tperrno set.
Endpoint *ctx_endpoint(Context &c);

// Wait for frames at the context's endpoint: until deadline_ms (0: no
// limit), or only what is there already when noblock. Frames are handed to
// the context (replies) and to the registered handlers (other kinds).
// Returns the endpoint's wait result.
int ctx_wait(Context &c, int64_t deadline_ms, bool noblock);

// Handlers for the frames of other kinds that reach a context. Setting one
// returns the handler it replaces (null for none).
using CtxFrameHandler = void (*)(Context &, Frame &&);
CtxFrameHandler ctx_set_frame_handler(uint16_t kind, CtxFrameHandler h);
using CtxPeerClosedHandler = void (*)(Context &, const std::string &peer);
void ctx_add_peer_closed_handler(CtxPeerClosedHandler h);
// Called by ctx_leave before the endpoint closes, so that subsystems can
// tear down what the context still has open with others.
using CtxLeaveHandler = void (*)(Context &);
void ctx_add_leave_handler(CtxLeaveHandler h);

// Run after every wait of a context, outside the endpoint's wait, so that it
// may send and wait itself (the unsolicited handler runs from here).
using CtxAfterWaitHandler = void (*)(Context &);
void ctx_add_after_wait_handler(CtxAfterWaitHandler h);

// Send a request straight to endpoint `to` (no service look-up): for
// deliveries that must reach one particular server. `body` is the wire form
// of the request buffer. The cd of a slot that TPGETANY never hands out (0
// with TPNOREPLY), -1 with tperrno set (TPENOENT: nobody listens at `to`).
int ctx_call_endpoint(Context &c, const std::string &to, const char *svc, const std::string &body, long flags,
                      int64_t deadline_ms, const std::string &tranid);
// Wait for the reply of such a call and drop it; frees the slot. 0 when the
// service succeeded, else the error the call failed with (TPESVCFAIL for
// TPFAIL), tperrno set.
int ctx_call_outcome(Context &c, int cd, int64_t deadline_ms);

// Call time-out in seconds that applies to the next call of this context
// (TPBLK_NEXT, then TPBLK_ALL, then the process setting); consumes TPBLK_NEXT.
// -1 with tperrno set when the process setting is not valid.
int ctx_take_timeout(Context &c);
// Absolute deadline for a call made with `flags` now (0 with TPNOTIME); -1
// with tperrno set when ORV_TOUT is not valid.
int64_t ctx_call_deadline(Context &c, long flags);

// Leave the domain: forget outstanding calls, withdraw and close the endpoint.
void ctx_leave(Context &c);

// Argument checks that the calling functions share; each refuses with
// TPEINVAL and a log line naming `what`.
// flags has bits outside `allowed`
bool check_flags(long flags, long allowed, const char *what);
// data is neither null nor a live typed buffer
bool check_input_buffer(char *data, const char *what);
// a request to svc: bad flags, a service name unfit for the registry, or
// input that is not a typed buffer
bool check_request_args(const char *svc, char *data, long flags, long allowed, const char *what);
// where a reply goes: a null pointer, or *odata neither null nor a typed buffer
bool check_reply_args(char **odata, long *olen, const char *what);

// Process-level call time-out (tptoutset, else ORV_TOUT, else 30); -1 with
// tperrno set when ORV_TOUT is not a valid number of seconds.
int process_timeout();

// Read the environment's settings again at their next use (tpinit, tpterm).
void reread_settings();

}  // namespace orv::atmi
