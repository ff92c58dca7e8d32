"""The demo in one command: starts demo_server.py in a domain of its own,
calls it from demo_client.py in another process, shows what orvadmin sees,
and stops the server gracefully.

    python3 examples/demo.py
"""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent


def main():
    domain = tempfile.mkdtemp(prefix="orvdemo", dir="/tmp")
    os.environ.update({
        "ORV_RUNDIR": os.path.join(domain, "run"),
        "ORV_ULOG": domain,
        "ORV_FLDTBLDIR": str(HERE),
        "ORV_FIELDTBLS": "demo.fd",
        # the middleware's own log lines go to a file, the console shows the demo
        "ORV_DEBUG": "file=" + os.path.join(domain, "orvane.log"),
    })
    import orvane

    print("starting demo_server.py in the domain", os.environ["ORV_RUNDIR"])
    server = subprocess.Popen([sys.executable, str(HERE / "demo_server.py")])
    try:
        wait_ready(orvane, server)
        print("\n--- demo_client.py (another process) ---")
        subprocess.run([sys.executable, str(HERE / "demo_client.py"), "World"], check=True)
        orvadmin = shutil.which("orvadmin") or shutil.which(
            "orvadmin", path=os.path.dirname(sys.executable))
        if orvadmin:
            print("\n--- orvadmin servers ---")
            subprocess.run([orvadmin, "servers"], check=False)
        print("\nstopping the server (SIGTERM)")
        server.send_signal(signal.SIGTERM)
        code = server.wait(15)
        print("server exited with status", code)
        with open(next(pathlib.Path(domain).glob("ULOG.*"))) as f:
            print("\n--- user log ---\n" + f.read().rstrip())
        return code
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        shutil.rmtree(domain, ignore_errors=True)


def wait_ready(orvane, server, timeout=15.0):
    """Until the server answers (it advertises its services in tpsvrinit)."""
    deadline = time.monotonic() + timeout
    while True:
        if server.poll() is not None:
            sys.exit("the demo server ended early with status %d" % server.returncode)
        try:
            orvane.tpcall("TOUPPER", {"data": "ping"})
            return
        except orvane.AtmiException as e:
            if e.code != orvane.TPENOENT or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


if __name__ == "__main__":
    sys.exit(main())
