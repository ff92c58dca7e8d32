"""Test client: collects unsolicited messages.

    python unsol_client.py NAME [TPINIT_FLAGS]

Joins the domain (tpinit with the flags), registers its CLIENTID under NAME
with the REGISTER service when NAME is not "-", prints "ready", then takes
messages with tpchkunsol until its standard input closes, takes once more and
prints the texts it got as one JSON list.
"""
import json
import select
import sys

import orvane

got = []


def handler(data):
    got.append(data["data"]["T_STRING_FLD"][0])


def main():
    name = sys.argv[1]
    orvane.tpinit(int(sys.argv[2]) if len(sys.argv) > 2 else 0)
    orvane.tpsetunsol(handler)
    if name != "-":
        orvane.tpcall("REGISTER", {"data": {"T_STRING_FLD": name}})
    print("ready", flush=True)
    while True:
        orvane.tpchkunsol()
        readable, _, _ = select.select([sys.stdin], [], [], 0.01)
        if readable and not sys.stdin.read(1):
            break
    orvane.tpchkunsol()
    print(json.dumps(got), flush=True)


if __name__ == "__main__":
    main()
