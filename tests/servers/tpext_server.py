"""Test server of the poller callbacks.

tpsvrinit opens the FIFO named by FIFO (read and write, so that it never
reports a hang-up) and registers a before-poll callback. That callback
registers the FIFO's descriptor with a user object of its own and removes
itself. Every chunk read from the FIFO is recorded with the (fd, events,
ptr1) the descriptor callback got. PERIOD (seconds) registers a periodic
callback that records when it ran. RELEASED names a file that gets the line
"token released" when the FIFO's user object is freed.

RAISE=1 makes the callbacks fail: the before-poll callback raises
RuntimeError("b4poll boom") on its first run (and does its work on the
next), the periodic one returns None, and the descriptor callback raises
ValueError("fd boom") for a chunk b"raise".

Services (STRING replies carry JSON):
  STATE       what the callbacks saw: {"fifo_fd", "b4poll_runs", "seen",
              "periods", "pipe"}
  PIPE        makes a pipe, watches its read end with ptr1 None and writes
              to it; the callback removes its own descriptor. Replies with
              the outcome of registering the same descriptor again.
  DELFD       tpext_delpollerfd of the int in the request: "ok" or the code
  STOPPERIOD  removes the periodic callback
  REPLACE     registers two before-poll callables one after the other;
              replies whether the first is gone once replaced. The second
              counts its runs in "replaced_runs".
  MODE        orv_epoll_mode()
"""
import json
import os
import select
import sys
import time
import weakref

import orvane as o

RAISE = os.environ.get("RAISE") == "1"

state = {"fifo_fd": -1, "b4poll_runs": 0, "seen": [], "periods": [], "pipe": [],
         "replaced_runs": 0}
token_ref = None


class Token:
    pass


def reply(obj):
    return o.tpreturn(o.TPSUCCESS, 0, {"data": json.dumps(obj)})


def error_of(fn, *args):
    try:
        fn(*args)
        return "ok"
    except o.AtmiException as e:
        return e.code


def on_fifo(fd, events, ptr1):
    data = os.read(fd, 4096)
    state["seen"].append({"fd": fd, "events": events,
                          "ptr1_is_token": token_ref is not None and ptr1 is token_ref(),
                          "data": data.decode()})
    if RAISE and data == b"raise":
        raise ValueError("fd boom")
    return 0


def b4poll():
    global token_ref
    state["b4poll_runs"] += 1
    if RAISE and state["b4poll_runs"] == 1:
        raise RuntimeError("b4poll boom")
    # held only by the module: its release shows the descriptor record went
    token = Token()
    token_ref = weakref.ref(token)
    released = os.environ.get("RELEASED")
    if released:
        fin = weakref.finalize(token, lambda: open(released, "a").write("token released\n"))
        fin.atexit = False
    o.tpext_addpollerfd(state["fifo_fd"], select.POLLIN, token, on_fifo)
    del token
    o.tpext_delb4pollcb()
    return 0


def periodic():
    state["periods"].append(time.monotonic())
    return None if RAISE else 0


def on_pipe(fd, events, ptr1):
    state["pipe"].append({"fd": fd, "events": events, "ptr1": repr(ptr1),
                          "data": os.read(fd, 100).decode()})
    o.tpext_delpollerfd(fd)
    return 0


class Server:
    def tpsvrinit(self, args):
        state["fifo_fd"] = os.open(os.environ["FIFO"], os.O_RDWR | os.O_NONBLOCK)
        o.tpext_addb4pollcb(b4poll)
        if os.environ.get("PERIOD"):
            o.tpext_addperiodcb(int(os.environ["PERIOD"]), periodic)
        for svc in ("STATE", "PIPE", "DELFD", "STOPPERIOD", "REPLACE", "MODE"):
            o.tpadvertise(svc)
        return 0

    def STATE(self, args):
        return reply(state)

    def PIPE(self, args):
        r, w = os.pipe()
        o.tpext_addpollerfd(r, select.POLLIN, None, on_pipe)
        again = error_of(o.tpext_addpollerfd, r, select.POLLIN, None, on_pipe)
        os.write(w, b"piped")
        return reply({"fd": r, "again": again})

    def DELFD(self, args):
        return reply(error_of(o.tpext_delpollerfd, int(args.data["data"])))

    def STOPPERIOD(self, args):
        o.tpext_delperiodcb()
        return reply("ok")

    def REPLACE(self, args):
        class Counter:
            def __init__(self, key):
                self.key = key

            def __call__(self):
                state[self.key] += 1
                return 0

        first = Counter("b4poll_runs")
        ref = weakref.ref(first)
        o.tpext_addb4pollcb(first)
        del first
        alive_while_registered = ref() is not None
        o.tpext_addb4pollcb(Counter("replaced_runs"))
        return reply({"kept": alive_while_registered, "released": ref() is None})

    def MODE(self, args):
        return reply(o.orv_epoll_mode())


if __name__ == "__main__":
    o.tprun(Server(), sys.argv)
