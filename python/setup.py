"""Builds the kova launcher into the package, as kova/bin/kova, so that an
installed package needs nothing else on the machine.

The launcher is a small C++ program without dependencies. Its sources are
the repository's src/ (a checkout) or launcher/ (a source distribution, which
gets a copy of them). It is linked statically where the C library's static
archive exists, as the project's own build does (position-independent, so
that its address space is randomised, where the toolchain can): a launch then
pays no dynamic loading. Every intermediate file is written to a temporary
directory, so that a build leaves nothing in the source tree.
"""

import atexit
import glob
import os
import shutil
import subprocess
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
# launcher/ first: in a source distribution it is the copy made for it.
SOURCE_DIRS = [os.path.join(HERE, "launcher"), os.path.join(HERE, os.pardir, "src")]
SCRATCH = tempfile.mkdtemp(prefix="kova-build-")
atexit.register(shutil.rmtree, SCRATCH, True)


def launcher_sources():
    for directory in SOURCE_DIRS:
        if os.path.isfile(os.path.join(directory, "kova.cpp")):
            return os.path.normpath(directory)
    raise SystemExit("kova: the launcher's sources are missing (looked in %s)"
                     % " and ".join(SOURCE_DIRS))


def static_libc(cxx):
    """True where the C library's static archive exists."""
    try:
        found = subprocess.run([cxx, "-print-file-name=libc.a"], capture_output=True,
                               text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return False
    return os.path.isabs(found) and os.path.isfile(found)


def build_launcher(target):
    cxx = os.environ.get("CXX", "c++")
    sources = sorted(glob.glob(os.path.join(launcher_sources(), "*.cpp")))
    flags = ["-std=c++20", "-O2", "-fno-exceptions", "-fno-rtti", "-DNDEBUG"]
    # --as-needed: the C++ runtime libraries a C++ driver adds are never
    # loaded, the launcher uses nothing from them.
    dynamic = ["-Wl,--as-needed"]
    links = [["-static-pie"], ["-static"], dynamic] if static_libc(cxx) else [dynamic]
    os.makedirs(os.path.dirname(target), exist_ok=True)
    for link in links:
        command = [cxx, *flags, *sources, *link, "-o", target]
        print(" ".join(command))
        if link is dynamic or subprocess.run(command, cwd=SCRATCH).returncode == 0:
            break
    if link is dynamic:
        subprocess.run(command, check=True, cwd=SCRATCH)


class build_py_with_launcher(build_py):
    def run(self):
        super().run()
        build_launcher(os.path.join(self.build_lib, "kova", "bin", "kova"))


class sdist_with_launcher(sdist):
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        source = launcher_sources()
        copy = os.path.join(base_dir, "launcher")
        os.makedirs(copy, exist_ok=True)
        for name in sorted(os.listdir(source)):
            if name.endswith((".cpp", ".h")):
                shutil.copy2(os.path.join(source, name), copy)


commands = {"build_py": build_py_with_launcher, "sdist": sdist_with_launcher}
try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # without wheel, pip installs another way
    pass
else:
    class bdist_wheel_for_the_platform(bdist_wheel):
        """A wheel for this machine's kind: it holds a native launcher,
        though no extension module."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            return ("py3", "none", super().get_tag()[2])

    commands["bdist_wheel"] = bdist_wheel_for_the_platform

setup(
    cmdclass=commands,
    options={"build": {"build_base": os.path.join(SCRATCH, "build")},
             "egg_info": {"egg_base": SCRATCH}},
)
