"""tpencrypt/tpdecrypt: round trips of bytes and text, the output sizes,
tampering, the flag rules and where the key comes from."""

import base64
import os
import pathlib
import stat
import subprocess
import sys
import textwrap

import pytest

import orvane

KEY_A = "00112233445566778899aabbccddeeff" * 2
KEY_B = "ffeeddccbbaa99887766554433221100" * 2


@pytest.mark.parametrize("data", [b"", b"x", b"\x00" * 100, bytes(range(256)) * 40])
def test_bytes_roundtrip(data):
    enc = orvane.tpencrypt(data)
    assert type(enc) is bytes
    assert len(enc) == len(data) + 20          # nonce and tag
    assert enc != data
    assert orvane.tpdecrypt(enc) == data


@pytest.mark.parametrize("text", ["", "card 4111", "percent %s %d", "grüße € \U0001f600",
                                  "y" * 10000,
                                  "\udcff\udc80 raw bytes kept by surrogateescape"])
def test_text_roundtrip(text):
    enc = orvane.tpencrypt(text)
    assert type(enc) is str
    base64.b64decode(enc, validate=True)
    assert orvane.tpdecrypt(enc) == text


def test_text_form_is_base64_of_the_bytes_form():
    enc = orvane.tpencrypt(b"abc")
    assert orvane.tpdecrypt(base64.b64encode(enc).decode()) == "abc"
    assert orvane.tpdecrypt(base64.b64decode(orvane.tpencrypt("abc"))) == b"abc"


def test_each_encryption_differs():
    assert orvane.tpencrypt(b"same") != orvane.tpencrypt(b"same")
    assert orvane.tpencrypt("same") != orvane.tpencrypt("same")


def _refused(*args):
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpdecrypt(*args)
    assert e.value.code == orvane.TPEINVAL


def test_tampered_or_truncated_data_is_refused():
    enc = orvane.tpencrypt(b"the secret message")
    for pos in (0, 11, 12, len(enc) // 2, len(enc) - 1):     # nonce, data, tag
        bad = bytearray(enc)
        bad[pos] ^= 0x01
        _refused(bytes(bad))
    _refused(enc[:-1])
    _refused(enc[:19])
    _refused(b"")
    _refused(enc + b"\x00")


def test_tampered_text_is_refused():
    enc = orvane.tpencrypt("the secret message")
    raw = bytearray(base64.b64decode(enc))
    raw[5] ^= 0x80
    _refused(base64.b64encode(bytes(raw)).decode())
    _refused("not base64 at all!")
    _refused("")


@pytest.mark.parametrize("func", [orvane.tpencrypt, orvane.tpdecrypt])
def test_text_flag_refused_for_bytes(func):
    with pytest.raises(ValueError) as e:
        func(b"data", orvane.TPEX_STRING)
    assert str(e.value) == "TPEX_STRING flag may not be used in bytes input mode"
    with pytest.raises(ValueError):
        func(b"data", orvane.TPEX_STRING | 0x1)


def test_text_flag_accepted_for_text():
    enc = orvane.tpencrypt("data", orvane.TPEX_STRING)
    assert orvane.tpdecrypt(enc, orvane.TPEX_STRING) == "data"


@pytest.mark.parametrize("arg", [5, None, bytearray(b"x"), ["x"]])
def test_other_input_types(arg):
    with pytest.raises(TypeError):
        orvane.tpencrypt(arg)
    with pytest.raises(TypeError):
        orvane.tpdecrypt(arg)


# ---- keys across processes -----------------------------------------------------

_CHILD = textwrap.dedent("""
    import sys, orvane
    op, value = sys.argv[1], sys.argv[2]
    try:
        print(orvane.tpencrypt(value) if op == "enc" else orvane.tpdecrypt(value))
    except orvane.AtmiException as e:
        print("AtmiException", e.code)
        print(e, file=sys.stderr)  # the reason comes with the exception
""")


def _child_run(op, value, env, cwd):
    full = {"PATH": os.environ.get("PATH", ""),
            "PYTHONPATH": str(pathlib.Path(orvane.__file__).parent),
            "ORV_ULOG": str(cwd), "ORV_RUNDIR": str(cwd / "run")}
    full.update(env)
    out = subprocess.run([sys.executable, "-c", _CHILD, op, value], env=full, cwd=str(cwd),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out


def _child(op, value, env, cwd):
    return _child_run(op, value, env, cwd).stdout.strip()


def test_key_from_setting(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env_a = {"ORV_CRYPTKEY": KEY_A, "HOME": str(home)}
    enc = _child("enc", "across processes", env_a, tmp_path)
    assert _child("dec", enc, env_a, tmp_path) == "across processes"
    assert _child("dec", enc, {"ORV_CRYPTKEY": KEY_B, "HOME": str(home)},
                  tmp_path) == f"AtmiException {orvane.TPEINVAL}"
    assert list(home.iterdir()) == []          # no key file was made


def test_key_file_is_made_private_and_reused(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    keyfile = tmp_path / "cryptkey"
    env = {"ORV_CRYPTKEY_FILE": str(keyfile), "HOME": str(home)}
    enc = _child("enc", "kept in a file", env, tmp_path)
    assert stat.S_IMODE(keyfile.stat().st_mode) == 0o600
    assert _child("dec", enc, env, tmp_path) == "kept in a file"
    # another key file is another key
    other = {"ORV_CRYPTKEY_FILE": str(tmp_path / "other"), "HOME": str(home)}
    assert _child("dec", enc, other, tmp_path) == f"AtmiException {orvane.TPEINVAL}"
    assert list(home.iterdir()) == []


def test_default_key_file_lives_in_home(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = {"HOME": str(home)}              # neither setting: the default file
    enc = _child("enc", "default key", env, tmp_path)
    keyfile = home / ".config" / "orvane" / "cryptkey"
    assert stat.S_IMODE(keyfile.stat().st_mode) == 0o600
    assert stat.S_IMODE(keyfile.parent.stat().st_mode) == 0o700
    assert _child("dec", enc, env, tmp_path) == "default key"


# ---- key files that another user owns or controls ------------------------------

OTHER_UID = 54321


def _private_key_file(path):
    path.write_text(KEY_A + "\n")
    path.chmod(0o600)
    return {"ORV_CRYPTKEY_FILE": str(path)}


def _foreign_key_file(tmp_path):
    env = _private_key_file(tmp_path / "cryptkey")
    os.chown(tmp_path / "cryptkey", OTHER_UID, OTHER_UID)
    return env, tmp_path / "cryptkey"


def _key_in_foreign_dir(tmp_path):
    theirs = tmp_path / "theirs"
    theirs.mkdir(mode=0o700)
    env = _private_key_file(theirs / "cryptkey")
    os.chown(theirs, OTHER_UID, OTHER_UID)
    return env, theirs


def _foreign_config_dir(tmp_path):
    config = tmp_path / "home" / ".config"
    config.mkdir()
    os.chown(config, OTHER_UID, OTHER_UID)
    return {}, config


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give a file to another user")
@pytest.mark.parametrize("make", [_foreign_key_file, _key_in_foreign_dir, _foreign_config_dir])
def test_key_that_another_user_controls_is_refused(tmp_path, make):
    (tmp_path / "home").mkdir(exist_ok=True)
    env, culprit = make(tmp_path)
    env["HOME"] = str(tmp_path / "home")
    out = _child_run("enc", "secret", env, tmp_path)
    assert out.stdout.strip() == f"AtmiException {orvane.TPEPERM}"
    assert str(culprit) in out.stderr and f"uid {OTHER_UID}" in out.stderr, out.stderr
    assert not (tmp_path / "home" / ".config" / "orvane").exists()
