"""Test server: echo_server.py's services in a process whose address space
may grow only by HEADROOM_MB MiB (default 128) once it has started, so that
peers can run it out of memory. Prints "tpsvrdone" when tpsvrdone runs.
"""
import os
import resource
import sys

import orvane

from echo_server import Server as EchoServer


def _vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


class Server(EchoServer):
    def tpsvrinit(self, args):
        rc = super().tpsvrinit(args)
        limit = _vm_size() + int(os.environ.get("HEADROOM_MB", "128")) * (1 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        return rc

    def tpsvrdone(self):
        print("tpsvrdone", flush=True)


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
