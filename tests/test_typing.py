"""The module's type stubs: typed programs written from the README pass
mypy --strict (and run against a real server), misuse is reported where it
is, stubtest finds stubs and module in step, and every signature of the
module names the same parameters as its stub, with no C++ name in it.
"""
import ast
import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import pytest

import orvane
from conftest import CHILD_PYTHONPATH

TYPING_DIR = pathlib.Path(__file__).resolve().parent / "typing"
REPO = pathlib.Path(__file__).resolve().parent.parent
SOURCE_STUB = REPO / "src" / "orvane-stubs" / "__init__.pyi"


@pytest.fixture(scope="module")
def installed_stub():
    """The stub file that checkers find beside the installed module; it must
    be the one in the sources (else the checks below would test an old one)."""
    paths = sysconfig.get_paths()
    found = [pathlib.Path(paths[lib]) / "orvane-stubs" / "__init__.pyi" for lib in ("platlib", "purelib")]
    path = next((p for p in found if p.is_file()), found[0])
    assert path.is_file(), f"{path} is not installed: run scripts/setup.sh"
    assert path.read_bytes() == SOURCE_STUB.read_bytes(), \
        f"{path} differs from {SOURCE_STUB}: run scripts/setup.sh"
    return path


@pytest.fixture(scope="module")
def mypy(installed_stub, tmp_path_factory):
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(*files):
        # from a directory of its own, so that no mypy configuration or
        # source tree of the checkout is picked up
        proc = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(cache),
             *map(str, files)],
            cwd=str(cache), capture_output=True, text=True, timeout=240)
        return proc.returncode, proc.stdout + proc.stderr
    return run


def test_typed_client_and_server_pass_strict(mypy):
    rc, out = mypy(TYPING_DIR / "ok_client.py", TYPING_DIR / "ok_server.py")
    assert rc == 0, out
    assert "Success: no issues found in 2 source files" in out


def test_typed_client_and_server_work(start_server):
    # the checked programs are real ones: the client's answers are right
    start_server(TYPING_DIR / "ok_server.py", services=("UPPER", "TOTAL", "PING", "CHAT"))
    env = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH)
    proc = subprocess.run([sys.executable, str(TYPING_DIR / "ok_client.py")], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def _expected_errors(path):
    expected = {}
    for no, line in enumerate(path.read_text().splitlines(), 1):
        m = re.search(r"# E: (.+)$", line)
        if m:
            expected[no] = m.group(1).strip()
    return expected


def test_misuse_is_reported_where_it_is(mypy):
    path = TYPING_DIR / "bad_usage.py"
    expected = _expected_errors(path)
    assert len(expected) >= 20
    rc, out = mypy(path)
    assert rc == 1, out
    errors = {}
    for m in re.finditer(r"^[^\n:]*bad_usage\.py:(\d+): error: (.*)$", out, re.M):
        errors.setdefault(int(m.group(1)), []).append(m.group(2))
    missing = {no: want for no, want in expected.items()
               if not any(want in got for got in errors.get(no, []))}
    unexpected = {no: got for no, got in errors.items() if no not in expected}
    assert not missing, f"errors not reported: {missing}\nmypy said:\n{out}"
    assert not unexpected, f"errors on lines without a marker: {unexpected}"


def test_stubs_and_module_in_step(installed_stub, tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "--mypy-config-file", os.devnull,
         "--allowlist", str(TYPING_DIR / "stubtest_allowlist.txt"), "orvane"],
        cwd=str(tmp_path), capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # a Literal cannot name a constant: the overload of tpexport that gives
    # str spells out the value of TPEX_STRING
    assert f"def tpexport(ibuf: _BufferIn, flags: Literal[{orvane.TPEX_STRING}]) -> str" in installed_stub.read_text()


# ---- signatures: what stubtest cannot see --------------------------------------
# The binding library's functions have no introspectable signature; their
# docstrings begin with it. Parameter names matter: callers pass keywords.

_BUILTIN_TYPES = {"int", "str", "bytes", "bool", "float", "object", "None", "dict", "tuple", "list"}


def _split_top(text):
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def _runtime_signatures(name, obj):
    """[(params, annotations)] per overload, params being (name, has_default)."""
    sigs = []
    lines = (obj.__doc__ or "").splitlines()
    # the first line, or after "Overloaded function." one numbered line each
    overloaded = lines[:1] == [f"{name}(*args, **kwargs)"]
    prefix = r"\d+\. " if overloaded else ""
    for line in lines if overloaded else lines[:1]:
        m = re.match(rf"^{prefix}{re.escape(name)}\((.*)\) -> (.+)$", line.strip())
        if not m:
            continue
        params, types = [], [m.group(2)]
        for p in _split_top(m.group(1)):
            pname, _, rest = p.partition(":")
            if pname in ("self", "/", "*args", "**kwargs"):
                continue
            ptype, eq, _default = rest.partition(" = ")
            params.append((pname.strip(), bool(eq)))
            types.append(ptype.strip())
        sigs.append((params, types))
    return sigs


def _stub_signatures(installed_stub):
    source = installed_stub.read_text()
    tree = ast.parse(source)
    found = {}

    def text(node):
        return ast.get_source_segment(source, node) if node is not None else None

    def add(key, fn):
        args = fn.args
        positional = args.posonlyargs + args.args
        defaults = [False] * (len(positional) - len(args.defaults)) + [True] * len(args.defaults)
        kept = [(a, d) for a, d in zip(positional, defaults) if a.arg != "self"]
        params = [(a.arg, d) for a, d in kept]
        types = [text(fn.returns) or "None"] + [text(a.annotation) or "Any" for a, _ in kept]
        found.setdefault(key, []).append((params, types))

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            add(node.name, node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name == "__init__":
                    add(f"{node.name}.__init__", item)
    return found


def _runtime_callables():
    for name in dir(orvane):
        obj = getattr(orvane, name)
        if isinstance(obj, type):
            init = vars(obj).get("__init__")
            if init is not None and "__init__(self: orvane." in (init.__doc__ or ""):
                yield f"{name}.__init__", "__init__", init
        elif callable(obj):
            yield name, name, obj


def _by_names(overloads):
    """Overloads that differ only in types count once: {names: defaulted}."""
    shapes = {}
    for params in overloads:
        names = tuple(n for n, _ in params)
        shapes.setdefault(names, set()).update(n for n, d in params if d)
    return shapes


def test_signatures_match_the_stubs(installed_stub):
    stubs = _stub_signatures(installed_stub)
    runtime_keys = set()
    for key, name, obj in _runtime_callables():
        runtime = [params for params, _ in _runtime_signatures(name, obj)]
        assert runtime, f"{key}: no signature in its docstring"
        assert key in stubs, f"{key} has no stub"
        stub = [params for params, _ in stubs[key]]
        assert _by_names(stub) == _by_names(runtime), f"{key}: stub {stub} but module {runtime}"
        runtime_keys.add(key)
    # and the stubs declare nothing the module lacks
    assert set(stubs) - runtime_keys == set()
    assert len(runtime_keys) > 90


def test_no_binding_internals_in_signatures():
    allowed_prefixes = ("typing.", "collections.abc.")
    for key, name, obj in _runtime_callables():
        for _, types in _runtime_signatures(name, obj):
            for t in types:
                for token in re.findall(r"[A-Za-z_][\w.]*", t):
                    if token in _BUILTIN_TYPES or token.startswith(allowed_prefixes):
                        continue
                    assert token.startswith("orvane.") and hasattr(orvane, token[len("orvane."):]), \
                        f"{key} shows the type {token!r}, which Python code cannot name: {t}"


def _runtime_type_parts(t):
    """The parts of a type the module shows that its stub must name too;
    object, dict and callables are left to the stub (it is more precise)."""
    t = t.replace("typing.SupportsInt | typing.SupportsIndex", "int")
    t = t.replace("orvane.", "").replace("collections.abc.", "")
    if t.startswith(("object", "dict", "Callable")):
        return []
    return [part.strip() for part in _split_top(t.replace(" | ", ","))]


def test_stub_types_agree_with_the_module(installed_stub):
    # every concrete type the module shows for a parameter or a result is
    # the stub's, or part of it (str | None; tuple -> tuple[TPQCTL, ...])
    stubs = _stub_signatures(installed_stub)
    for key, name, obj in _runtime_callables():
        for params, types in _runtime_signatures(name, obj):
            names = [n for n, _ in params]
            candidates = [st for sp, st in stubs[key] if [n for n, _ in sp] == names]
            for i, t in enumerate(types):
                what = "result" if i == 0 else f"parameter {names[i - 1]}"
                for part in _runtime_type_parts(t):
                    assert any(re.search(rf"(^|[\[ ,|]){re.escape(part)}($|[\[\] ,|])", st[i])
                               for st in candidates), \
                        f"{key}: the module shows {what} as {t}, the stub as {[st[i] for st in candidates]}"
