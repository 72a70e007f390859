"""The Python package installed as its users install it, each into a fresh
venv, then used with no kova along PATH and no KOVA_LAUNCHER: the wheel
(KOVA_WHEEL) into a plain venv whose PATH holds only the interpreter and a
few core tools, with CC and CXX set to false; the sdist (KOVA_SDIST), which
builds its launcher; an editable install of a copy of the sources. A source install into a plain venv, which lacks the wheel
package, fails saying what to do. KOVA_SOURCE_DIR names the repository,
which is copied, so that no build writes into it."""

import os
import shutil
import subprocess
import sys

import pytest

TIMEOUT = 240  # seconds, for each command
SOURCE = os.environ.get("KOVA_SOURCE_DIR", "")
WHEEL = os.environ.get("KOVA_WHEEL", "")
SDIST = os.environ.get("KOVA_SDIST", "")
TOOLS = ["sh", "env", "cat", "cp", "ls", "mkdir", "mv", "rm", "chmod", "uname", "true", "false"]
# Started through the package: what it wrote, and its exit status.
USE = """import kova
p = kova.PtyProcess.spawn(["/bin/sh", "-c", "echo \\"$0 ok\\"; exit 5"])
print(repr(p.read()), p.wait(), kova.find_launcher() == kova._launch._PACKAGE_LAUNCHER)
"""


def bare_path(tmp_path, venv):
    """The venv's bin and a folder of links to core tools, the whole PATH."""
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in TOOLS:
        os.symlink(os.path.join("/bin", tool), tools / tool)
    path = "%s:%s" % (venv / "bin", tools)
    for program in ("cc", "c++", "gcc", "g++", "clang", "make", "kova"):
        assert shutil.which(program, path=path) is None, program
    return path


def sources_copy(tmp_path):
    """python/ and the launcher's src/, as in the repository."""
    copy = tmp_path / "repository"
    shutil.copytree(os.path.join(SOURCE, "python"), copy / "python", symlinks=True,
                    ignore=shutil.ignore_patterns("bin", "__pycache__"))
    shutil.copytree(os.path.join(SOURCE, "src"), copy / "src")
    shutil.copy(os.path.join(SOURCE, "LICENSE"), copy / "LICENSE")
    return copy / "python"


CASES = {
    # name: (venv options, what to install, with a bare PATH, what pip says or None)
    "the wheel into a plain venv": ([], lambda tmp: [WHEEL], True, None),
    "the sdist, which builds its launcher": (["--system-site-packages"], lambda tmp: ["--no-build-isolation", SDIST],
                                             False, None),
    "an editable install": (["--system-site-packages"],
                            lambda tmp: ["--no-build-isolation", "-e", str(sources_copy(tmp))], False, None),
    "the sources into a plain venv": ([], lambda tmp: ["--no-build-isolation", str(sources_copy(tmp))],
                                      False, "kova: building the package needs the wheel package"),
}


@pytest.mark.skipif(not SOURCE or not WHEEL or not SDIST, reason="KOVA_SOURCE_DIR, KOVA_WHEEL or KOVA_SDIST is not set")
@pytest.mark.parametrize("name", sorted(CASES))
def test_install_then_spawn(tmp_path, name):
    venv_options, what, bare, refusal = CASES[name]
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", *venv_options, str(venv)], check=True, timeout=TIMEOUT)
    env = {"HOME": str(tmp_path), "PIP_CONFIG_FILE": os.devnull, "PIP_DISABLE_PIP_VERSION_CHECK": "1",
           "PYTHONDONTWRITEBYTECODE": "1"}
    if bare:
        env.update(PATH=bare_path(tmp_path, venv), CC="false", CXX="false")
    else:
        env["PATH"] = ":".join(d for d in os.environ["PATH"].split(":")
                               if not os.path.exists(os.path.join(d, "kova")))
    installed = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-index", *what(tmp_path)],
                               env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=TIMEOUT)
    if refusal is not None:
        assert installed.returncode != 0
        assert refusal in installed.stdout + installed.stderr
        return
    assert installed.returncode == 0, installed.stdout + installed.stderr
    used = subprocess.run([str(venv / "bin" / "python"), "-c", USE], env=env, cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert used.returncode == 0, used.stderr
    assert used.stdout == "b'/bin/sh ok\\r\\n' 5 True\n"
