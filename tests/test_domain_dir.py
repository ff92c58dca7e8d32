"""Where a domain and a queue directory may live: any path that no other
user can redirect, links of the user's own included; a link another user
planted is refused."""
import os

import pytest

import orvane

OTHER_UID = 54321


def _plant(base):
    """A shared directory (like /tmp) holding a link that another user owns;
    returns the link and the private directory it leads to."""
    shared = base / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    target = base / "target"
    target.mkdir(mode=0o700)
    planted = shared / "planted"
    planted.symlink_to(target)
    os.lchown(planted, OTHER_UID, OTHER_UID)
    return planted, target


def _echo():
    """Client: one call of ECHO; its error number, 0 when it worked."""
    try:
        orvane.tpcall("ECHO", {"data": "through the path"})
        return 0
    except orvane.AtmiException as e:
        return e.code


def test_domain_through_the_users_own_link(start_server, run_clients, private_rundir):
    real = private_rundir / "real"
    real.mkdir(mode=0o700)
    (private_rundir / "link").symlink_to(real)
    rundir = private_rundir / "link" / "dom"
    start_server("echo_server.py", services=["ECHO"], rundir=rundir)
    assert run_clients(_echo, [()], env={"ORV_RUNDIR": str(rundir)}) == [0]
    assert (real / "dom" / "svc" / "ECHO").is_dir()


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to plant a link as another user")


@needs_root
def test_link_planted_by_another_user_is_refused(run_clients, private_rundir):
    planted, target = _plant(private_rundir)
    rundir = planted / "dom"
    assert run_clients(_echo, [()], env={"ORV_RUNDIR": str(rundir)}) == [orvane.TPEOS]
    assert list(target.iterdir()) == []  # nothing of ours was made behind the link


def _enqueue():
    """Client: one message into a queue; the diagnostic and its text, 0 when it worked."""
    ctl = orvane.TPQCTL()
    try:
        orvane.tpenqueue("LINKED", "Q", ctl, {"data": "x"})
        return 0, ""
    except orvane.QmException as e:
        return e.code, ctl.diagmsg


@needs_root
def test_queue_directory_through_a_planted_link_is_refused(run_clients, private_rundir):
    planted, target = _plant(private_rundir)
    ((code, text),) = run_clients(_enqueue, [()], env={"ORV_QDIR": str(planted / "q")})
    assert code == orvane.QMEOS
    assert str(planted) in text and f"uid {OTHER_UID}" in text
    assert list(target.iterdir()) == []
