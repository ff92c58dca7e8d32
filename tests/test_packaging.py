"""Packaging: the version and build information come from the package,
also when the sources are built without git, and a missing system library
stops the build with the name of the package to install."""

import pathlib
import re
import shutil
import subprocess

import pytest

import orvane

ROOT = pathlib.Path(__file__).resolve().parent.parent
CMAKE = shutil.which("cmake")


def package_version():
    text = (ROOT / "pyproject.toml").read_text()
    return re.search(r'^version = "([^"]+)"', text, re.M).group(1)


def test_version_is_the_package_version():
    assert orvane.__version__ == orvane.ORVPY_BLD_VERSION == package_version()
    try:
        from importlib.metadata import version, PackageNotFoundError
        installed = version("orvane-python")
    except (ImportError, PackageNotFoundError):
        installed = None
    if installed is not None:
        assert installed == orvane.__version__
    assert re.fullmatch(r"[0-9a-f]{40}", orvane.ORVPY_BLD_HASH)


def test_license_matches_the_metadata():
    meta = (ROOT / "pyproject.toml").read_text()
    assert 'license = { text = "MIT" }' in meta
    assert '"License :: OSI Approved :: MIT License"' in meta
    assert (ROOT / "LICENSE").read_text().startswith("MIT License\n")


def source_copy(dest):
    """The sources as an unpacked archive has them: no .git."""
    dest.mkdir()
    for name in ("CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE"):
        shutil.copy(ROOT / name, dest / name)
    for tree in ("middleware", "src"):
        shutil.copytree(ROOT / tree, dest / tree, ignore=shutil.ignore_patterns("__pycache__"))
    return dest


def configure(src, build, *defines):
    cmd = [CMAKE, "-S", str(src), "-B", str(build), "-DORV_BUILD_PYTHON=OFF",
           "-DORV_BUILD_BENCH=OFF", *defines]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120)


def build_info(build):
    text = (build / "generated" / "orvane_build.h").read_text()
    return dict(re.findall(r'#define (ORVPY_\w+)_S "([^"]*)"', text))


@pytest.mark.skipif(CMAKE is None, reason="cmake is not installed")
def test_build_without_git_and_without_a_library(tmp_path):
    src = source_copy(tmp_path / "src")
    p = configure(src, tmp_path / "b1")
    assert p.returncode == 0, p.stdout + p.stderr
    info = build_info(tmp_path / "b1")
    assert info["ORVPY_BLD_VERSION"] == package_version()
    # the hash names these sources: 40 hex digits, not zeros, another for other sources
    assert re.fullmatch(r"[0-9a-f]{40}", info["ORVPY_BLD_HASH"]) and set(info["ORVPY_BLD_HASH"]) != {"0"}
    with open(src / "src" / "orvane" / "orvane.cpp", "a") as f:
        f.write("\n// changed\n")
    assert configure(src, tmp_path / "b2").returncode == 0
    assert build_info(tmp_path / "b2")["ORVPY_BLD_HASH"] != info["ORVPY_BLD_HASH"]

    # a system library that cannot be found is named with its package
    p = configure(src, tmp_path / "b3", "-DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON")
    assert p.returncode != 0
    assert "install the system package libsqlite3-dev" in p.stdout + p.stderr, p.stdout + p.stderr
