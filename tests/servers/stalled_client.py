"""Test client that stops reading: sends COUNT calls of ECHO, each with a
STRING of SIZE bytes (COUNT <= 26), prints "sent", then reads nothing from the domain
until a line arrives on its standard input. Then it collects the replies
and prints one line per call: "ok" (the reply is its request) or
"err CODE". Usage: stalled_client.py COUNT SIZE
"""
import sys

import orvane
from orvane import AtmiException


def main():
    count, size = int(sys.argv[1]), int(sys.argv[2])
    cds = [orvane.tpacall("ECHO", {"data": chr(97 + i) * size}) for i in range(count)]
    print("sent", flush=True)
    sys.stdin.readline()
    for i, cd in enumerate(cds):
        try:
            _, _, reply, _ = orvane.tpgetrply(cd)
            print("ok" if reply["data"] == chr(97 + i) * size else "wrong", flush=True)
        except AtmiException as e:
            print(f"err {e.code}", flush=True)


if __name__ == "__main__":
    main()
