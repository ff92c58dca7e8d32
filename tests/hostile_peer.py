"""A hostile process of the same user, built from the documented frame
layout with nothing but the socket module: it names itself truthfully in
its hello (its own pid), and then sends frames it has no business sending.

Run as a program (tests start it as a separate process):
  forge-replies RUNDIR EPID[,EPID...] CDS SEQS TEXT
      send a STRING reply TEXT to each client endpoint for every cd 1..CDS
      and seq 1..SEQS, as if it had been called
  forge-requests RUNDIR SERVER_EPID SVC REPLY_TO CDS SEQS TEXT
      send a request for SVC to a server for every cd and seq, naming
      REPLY_TO as the endpoint to answer
  aim-reply RUNDIR SERVER_EPID SVC
      listen at an endpoint of its own, ask a server for SVC naming that
      endpoint as reply address on a connection that named another, then
      make a call of its own; prints JSON: what the second endpoint received
  mute-provider RUNDIR SVC
      listen as a server endpoint and advertise SVC, take requests and never
      answer; prints "ready" once listening
"""
import json
import os
import pathlib
import select
import socket
import struct
import sys
import time

FK_HELLO, FK_CALL, FK_REPLY = 1, 2, 3
# magic, version, kind, flags, cd, seq, deadline, rval, rcode, err, prio,
# lengths of svc, reply_to, client_id, tranid (u8 each), extra, body (u32)
HEAD = struct.Struct("<IHHIiQqiqiiBBBBII")
assert HEAD.size == 64
MAGIC, VERSION = 0x4656524F, 2


def frame(kind, cd=0, seq=0, deadline=0, rval=0, rcode=0, err=0, prio=50, flags=0,
          svc=b"", reply_to=b"", client_id=b"", extra=b"", body=b""):
    head = HEAD.pack(MAGIC, VERSION, kind, flags, cd, seq, deadline, rval, rcode, err, prio,
                     len(svc), len(reply_to), len(client_id), 0, len(extra), len(body))
    rest = head + svc + reply_to + client_id + extra + body
    return struct.pack("<I", len(rest)) + rest


def string_body(text):
    """Wire form of a STRING typed buffer."""
    data = text.encode()
    return struct.pack("<BBBBQQ", 1, 1, 0, 0, len(data) + 1, len(data)) + data


def parse_frames(buf):
    """(frames, rest): the whole frames at the start of buf as dicts."""
    out = []
    while len(buf) >= 4:
        (total,) = struct.unpack_from("<I", buf)
        if len(buf) < 4 + total:
            break
        f = HEAD.unpack_from(buf, 4)
        out.append({"kind": f[2], "cd": f[4], "seq": f[5], "err": f[9]})
        buf = buf[4 + total:]
    return out, buf


def connect(rundir, to, me):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(str(pathlib.Path(rundir) / "ep" / to))
    s.sendall(frame(FK_HELLO, reply_to=me.encode()))
    return s


def listen(rundir, epid):
    path = pathlib.Path(rundir) / "ep" / epid
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    s.listen(64)
    return s


def read_for(socks, seconds):
    """Frames that arrive on the connected sockets within `seconds`."""
    got, bufs = [], {s: b"" for s in socks}
    until = time.monotonic() + seconds
    while bufs and (left := until - time.monotonic()) > 0:
        ready, _, _ = select.select(list(bufs), [], [], left)
        for s in ready:
            data = s.recv(65536)
            if not data:
                del bufs[s]
                continue
            frames, bufs[s] = parse_frames(bufs[s] + data)
            got += frames
    return got


def me(n=1):
    return f"c{os.getpid()}-{n}"


def forge_replies(rundir, epids, cds, seqs, text):
    body = string_body(text)
    for epid in epids.split(","):
        s = connect(rundir, epid, me())
        for cd in range(1, int(cds) + 1):
            for seq in range(1, int(seqs) + 1):
                s.sendall(frame(FK_REPLY, cd=cd, seq=seq, body=body))
        s.close()


def forge_requests(rundir, server, svc, reply_to, cds, seqs, text):
    s = connect(rundir, server, me())
    body = string_body(text)
    for cd in range(1, int(cds) + 1):
        for seq in range(1, int(seqs) + 1):
            s.sendall(frame(FK_CALL, cd=cd, seq=seq, svc=svc.encode(),
                            reply_to=reply_to.encode(), body=body))
    # a call of its own last: once answered, the server has seen every request
    s.sendall(frame(FK_CALL, cd=1, seq=1, svc=svc.encode(), reply_to=me().encode(), body=body))
    read_for([s], 10)
    s.close()


def aim_reply(rundir, server, svc):
    bystander = listen(rundir, me(2))
    s = connect(rundir, server, me(1))
    body = string_body("aimed")
    s.sendall(frame(FK_CALL, cd=1, seq=1, svc=svc.encode(), reply_to=me(2).encode(), body=body))
    s.sendall(frame(FK_CALL, cd=2, seq=2, svc=svc.encode(), reply_to=me(1).encode(), body=body))
    own = [f for f in read_for([s], 5) if f["kind"] == FK_REPLY]
    # whatever the server sent to the other endpoint is there by now
    conns = []
    bystander.setblocking(False)
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        try:
            conns.append(bystander.accept()[0])
        except BlockingIOError:
            time.sleep(0.02)
    there = read_for(conns, 0.5) if conns else []
    print(json.dumps({"own": [f["cd"] for f in own],
                      "bystander": [f["kind"] for f in there if f["kind"] != FK_HELLO]}))
    os.unlink(str(pathlib.Path(rundir) / "ep" / me(2)))


def mute_provider(rundir, svc):
    epid = f"s{os.getpid()}"
    lsock = listen(rundir, epid)
    d = pathlib.Path(rundir) / "svc" / svc
    d.mkdir(mode=0o700, exist_ok=True)
    (d / epid).write_text(f"pid={os.getpid()}\nprog=mute\n")
    print("ready", flush=True)
    conns = []
    while True:  # takes connections and reads requests, answers none
        ready, _, _ = select.select([lsock] + conns, [], [])
        for s in ready:
            if s is lsock:
                conns.append(lsock.accept()[0])
            elif not s.recv(65536):
                conns.remove(s)
                s.close()


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"forge-replies": forge_replies, "forge-requests": forge_requests,
     "aim-reply": aim_reply, "mute-provider": mute_provider}[cmd](*args)
