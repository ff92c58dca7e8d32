"""Demo client: calls the services of demo_server.py and prints what comes
back. Run by demo.py, or by hand against a running demo server."""
import sys

import orvane


def main(name):
    _, _, reply = orvane.tpcall("GREET", {"data": {"NAME": name}})
    print("GREET   ->", reply["data"]["GREETING"][0], "(greeting no. %d)" % reply["data"]["COUNT"][0])

    _, _, reply = orvane.tpcall("TOUPPER", {"data": "a text message"})
    print("TOUPPER ->", reply["data"])

    _, _, reply = orvane.tpcall("SUM", {"data": {"AMOUNT": [1.5, 2.25, 3.0]}})
    print("SUM     ->", reply["data"]["TOTAL"][0])

    # a service that fails answers with TPESVCFAIL, returned rather than raised
    tperrno, tpurcode, reply = orvane.tpcall("SUM", {"data": {}})
    print("SUM of nothing -> tperrno %d (TPESVCFAIL), user code %d" % (tperrno, tpurcode))

    # several calls in flight at once
    cds = [orvane.tpacall("GREET", {"data": {"NAME": "caller %d" % i}}) for i in range(3)]
    for cd in cds:
        print("async   ->", orvane.tpgetrply(cd)[2]["data"]["GREETING"][0])

    try:
        orvane.tpcall("NOSUCHSERVICE", {"data": "x"})
    except orvane.AtmiException as e:
        print("NOSUCHSERVICE -> AtmiException:", e, "(code %d)" % e.code)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "World")
