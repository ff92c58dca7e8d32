"""Large messages between real processes: a stream of them keeps both
sides' memory flat, sizes may change from call to call, and one over the
limit is refused without harm to the next."""
import time

import pytest

import orvane

MIB = 1 << 20


@pytest.fixture(scope="module")
def echo(start_module_server):
    return start_module_server("echo_server.py", services=["ECHO"])


def _rss(pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for {pid}")


def test_a_stream_of_large_calls_keeps_memory_flat(echo):
    req = {"data": "m" * (4 * MIB)}
    for _ in range(10):  # what is kept for reuse is in place after these
        assert orvane.tpcall("ECHO", req).data["data"] == req["data"]
    server_before, client_before = _rss(echo.pid), _rss()
    for _ in range(40):
        assert orvane.tpcall("ECHO", req).data["data"] == req["data"]
    server_grown, client_grown = _rss(echo.pid) - server_before, _rss() - client_before
    # a leak of one message per call would be 160 MiB here
    assert server_grown < 12 * MIB, f"server grew by {server_grown >> 20} MiB"
    assert client_grown < 12 * MIB, f"client grew by {client_grown >> 20} MiB"


@pytest.mark.parametrize("sizes", [
    pytest.param([16 * MIB, 70 << 10, 3 * MIB + 1, 64 << 10, 16 * MIB], id="down-and-up"),
    pytest.param([(64 * MIB) - 4096], id="largest"),
])
def test_sizes_change_from_call_to_call(echo, sizes):
    for i, n in enumerate(sizes):
        data = bytes([i + 1]) * n
        reply = orvane.tpcall("ECHO", {"data": data}).data
        assert reply["buftype"] == "CARRAY" and len(reply["data"]) == n and reply["data"] == data


def test_a_message_over_the_limit_is_refused_and_the_next_goes(echo):
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpcall("ECHO", {"data": b"o" * (64 * MIB + 1)})
    assert e.value.code == orvane.TPEINVAL
    assert orvane.tpcall("ECHO", {"data": "after"}).data["data"] == "after"


def test_large_replies_queued_behind_each_other_arrive_whole(echo):
    # the server's second answer waits whole behind the first, unread one
    datas = [bytes([i + 1]) * (3 * MIB + i) for i in range(3)]
    cds = [orvane.tpacall("ECHO", {"data": d}) for d in datas]
    for cd, d in zip(cds, datas):
        _, _, reply, got = orvane.tpgetrply(cd)
        assert got == cd and reply["data"] == d


KIB = 1 << 10
# sizes on either side of where the way a message is copied, sent, received
# or converted changes (pieces of a copy, a send from the buffer, a body
# received into its own block, work without the interpreter lock)
EDGES = [16 * KIB, 64 * KIB - 20, 64 * KIB, 256 * KIB, 4 * MIB]


@pytest.mark.parametrize("n", [e + d for e in EDGES for d in (-1, 0, 1)])
def test_every_size_near_an_edge_comes_back_whole(echo, n):
    text = "".join(chr(ord("a") + i % 26) for i in range(26)) * (n // 26 + 1)
    text = text[:n]
    assert orvane.tpcall("ECHO", {"data": text}).data["data"] == text
    data = text.encode()
    assert orvane.tpcall("ECHO", {"data": data}).data["data"] == data


@pytest.mark.parametrize("sent, got", [
    pytest.param("é" + "a" * (100 * KIB), None, id="non-ascii-first"),
    pytest.param("a" * (40 * KIB) + "é" + "b" * 300, None, id="non-ascii-after-the-first-piece"),
    pytest.param("a" * (16 * KIB - 2) + "\U0001F600" + "z" * (80 * KIB), None, id="four-bytes-across-a-piece-edge"),
    pytest.param("x" * (70 * KIB) + "\x00" + "y" * 10, "x" * (70 * KIB), id="zero-after-the-first-piece"),
    pytest.param("ü" * (20 * KIB) + "\x00" + "y", "ü" * (20 * KIB), id="zero-after-non-ascii"),
    pytest.param("\x00" + "y" * (70 * KIB), "", id="zero-first"),
])
def test_large_text_of_any_kind_arrives_as_its_text(echo, sent, got):
    reply = orvane.tpcall("ECHO", {"data": sent}).data
    assert reply["buftype"] == "STRING" and reply["data"] == (sent if got is None else got)


def test_large_replies_of_dispatch_threads_reach_their_own_callers(start_module_server):
    # replies wait in the server's queues in their own buffers while its
    # threads answer the next requests: none may be freed, reused or sent
    # to another caller before it is out
    import threading
    start_module_server("echo_server.py", services=["ECHO4"],
                        env={"ORV_THREADS": "4", "SERVICES": "ECHO4", "PIDSERVICE": "ECHOPID4"})
    errors = []

    def worker(n):
        try:
            for i in range(6):
                data = bytes([n * 16 + i]) * (2 * MIB + 4099 * n + i)
                cd = orvane.tpacall("ECHO4", {"data": data})
                time.sleep(0.01)  # the reply waits in the server's queue meanwhile
                reply = orvane.tpgetrply(cd)[2]["data"]
                if reply != data:
                    errors.append((n, i, len(reply)))
        except Exception as e:  # reported below, with the thread's number
            errors.append((n, repr(e)))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


@pytest.fixture(scope="module")
def payload(start_module_server, echo):
    return start_module_server("payload_server.py", services=["RETYPE", "NEWCOPY", "PASSON", "ADDINFO"])


# A service's large request stays alive while it runs, so that a reply of its
# very payload goes back in the request's buffer: every other way of using
# that payload must still get its own, right buffer.
@pytest.mark.parametrize("svc, req, want", [
    ("RETYPE", {"buftype": "JSON", "data": '"' + "j" * (3 * MIB) + '"'}, "STRING"),
    ("NEWCOPY", {"data": "n" * (3 * MIB)}, "STRING"),
    ("NEWCOPY", {"data": b"\x00b" * (MIB + 7)}, "CARRAY"),
    ("PASSON", {"data": "p" * (3 * MIB)}, "STRING"),
    ("PASSON", {"data": b"q" * (3 * MIB)}, "CARRAY"),
    ("ECHO", {"buftype": "JSON", "data": '"' + "e" * (3 * MIB) + '"'}, "JSON"),
])
def test_a_reply_made_of_a_large_request_has_its_own_type_and_text(payload, svc, req, want):
    for _ in range(3):  # the buffers go round the caches of both sides
        reply = orvane.tpcall(svc, req).data
        assert reply["buftype"] == want and reply["data"] == req["data"] and "callinfo" not in reply


def test_call_info_of_a_large_request_or_its_reply_comes_back(payload):
    req = {"data": "c" * (2 * MIB), "callinfo": {"T_STRING_FLD": ["sent"]}}
    reply = orvane.tpcall("ECHO", req).data
    assert reply["data"] == req["data"] and reply["callinfo"]["T_STRING_FLD"] == ["sent"]
    reply = orvane.tpcall("ADDINFO", {"data": req["data"]}).data
    assert reply["data"] == req["data"] and reply["callinfo"]["T_STRING_FLD"] == ["added"]


@pytest.mark.parametrize("svc", ["NEWCOPY", "RETYPE"])
def test_a_large_request_not_answered_with_is_freed(payload, svc):
    req = {"data": "f" * (2 * MIB)}
    for _ in range(5):
        orvane.tpcall(svc, req)
    before = _rss(payload.pid)
    for _ in range(30):
        assert orvane.tpcall(svc, req).data["data"] == req["data"]
    grown = _rss(payload.pid) - before
    # one request kept per call would be 60 MiB here
    assert grown < 12 * MIB, f"server grew by {grown >> 20} MiB"
