"""Client of the domain example: calls a greeter, then puts a message on the
automatic queue WORK and waits for the shouter's answer on DONE.
Boot the domain first: orvadmin --config examples/domain/orvconfig.xml boot"""
import os
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
# the same settings as the servers that orvadmin started
os.environ.setdefault("ORV_CONFIG", str(HERE / "orvconfig.xml"))
os.environ.setdefault("ORV_FLDTBLDIR", str(HERE.parent))
os.environ.setdefault("ORV_FIELDTBLS", "demo.fd")

import orvane  # noqa: E402  (reads the settings above)
from orvane import TPQCTL  # noqa: E402


def main():
    reply = orvane.tpcall("GREET", {"data": {"NAME": "domain"}})
    print("GREET:", reply.data["data"]["GREETING"][0])
    orvane.tpenqueue("DEMOQ", "WORK", TPQCTL(flags=orvane.TPQCORRID, corrid=b"example-1"),
                     {"data": "hello from the queue"})
    orvane.tptoutset(20)
    ctl, buf = orvane.tpdequeue("DEMOQ", "DONE", TPQCTL(flags=orvane.TPQWAIT | orvane.TPQGETBYCORRID,
                                                        corrid=b"example-1"))
    print("DONE:", buf["data"])


if __name__ == "__main__":
    main()
