"""Builds the kova launcher into the package, as kova/bin/kova, so that an
installed package needs nothing else on the machine.

The launcher is a small C++ program without dependencies. Its sources are
the repository's src/ (a checkout) or launcher/ (a source distribution, which
gets a copy of them). It is linked statically where the C library's static
archive exists, as the project's own build does (position-independent, so
that its address space is randomised, where the toolchain can): a launch then
pays no dynamic loading. Every intermediate file is written to a temporary
directory, so that a build leaves nothing in the source tree; an editable
install builds the launcher into the sources' kova/bin, where it is imported
from, as setuptools builds extension modules in place.

KOVA_PREBUILT_LAUNCHER names a static launcher built beforehand (the
project's build makes the wheel so, packaging/build-wheel): it is copied
instead, nothing is compiled, and the wheel is tagged manylinux, since it
then needs neither a compiler nor any library of the machine.
"""

import atexit
import glob
import os
import platform
import shutil
import subprocess
import sys
import tempfile

from setuptools import Command, Distribution, setup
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


def place_launcher(target):
    """The launcher at target: the prebuilt one, else built here."""
    prebuilt = os.environ.get("KOVA_PREBUILT_LAUNCHER")
    if prebuilt:
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(prebuilt, target)
    else:
        build_launcher(target)
    os.chmod(target, 0o755)


class build_py_with_launcher(build_py):
    def run(self):
        super().run()
        if getattr(self, "editable_mode", False):  # setuptools 64 and later
            place_launcher(os.path.join(HERE, "src", "kova", "bin", "kova"))
        else:
            place_launcher(os.path.join(self.build_lib, "kova", "bin", "kova"))


class sdist_with_launcher(sdist):
    def make_distribution(self):
        """As sdist's, with the release tree made in the scratch directory
        instead of beside the sources."""
        name = self.distribution.get_fullname()
        self.make_release_tree(os.path.join(SCRATCH, name), self.filelist.files)
        archive = self.make_archive(os.path.join(os.path.abspath(self.dist_dir), name), "gztar",
                                    root_dir=SCRATCH, base_dir=name, owner=self.owner, group=self.group)
        self.archive_files = [archive]
        self.distribution.dist_files.append(("sdist", "", archive))

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        # Files, not links: the LICENSE is a link to the repository's.
        for name in files:
            path = os.path.join(base_dir, name)
            if os.path.islink(path):
                os.unlink(path)
                shutil.copyfile(os.path.join(HERE, name), path)
        source = launcher_sources()
        copy = os.path.join(base_dir, "launcher")
        os.makedirs(copy, exist_ok=True)
        for name in sorted(os.listdir(source)):
            if name.endswith((".cpp", ".h")):
                shutil.copy2(os.path.join(source, name), copy)


def manylinux_tag():
    """The tag of a wheel whose launcher is static. It needs no library of
    the machine, only a kernel that its static glibc supports (3.2 or later
    for glibc 2.36), and manylinux2014's platform (CentOS 7, Linux 3.10) is
    the oldest that has one; the Python side uses the standard library and
    ctypes alone."""
    machine = platform.machine()
    return "manylinux_2_17_%s.manylinux2014_%s" % (machine, machine)


commands = {"build_py": build_py_with_launcher, "sdist": sdist_with_launcher}
try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:
    class bdist_wheel_missing(Command):
        """setuptools before 70.1 makes wheels, editable ones too, and their
        metadata with the wheel package; without it pip fails with
        "invalid command 'bdist_wheel'", which does not say what to do."""

        user_options = []

        def initialize_options(self):
            raise SystemExit(
                "kova: building the package needs the wheel package, which this environment lacks: "
                "on Debian, install python3-wheel and make the venv with --system-site-packages, "
                "or install the prebuilt wheel (packaging/build-wheel), which needs nothing to build")

    commands["bdist_wheel"] = bdist_wheel_missing
else:
    class bdist_wheel_for_the_platform(bdist_wheel):
        """A wheel for this machine's kind, as it holds a native launcher.
        Its files' modes are fixed (the launcher 755, the rest 644),
        whatever the umask and the sources' modes, so that one commit gives
        the same wheel."""

        def get_tag(self):
            if os.environ.get("KOVA_PREBUILT_LAUNCHER"):
                return ("py3", "none", manylinux_tag())
            return ("py3", "none", super().get_tag()[2])

        def write_wheelfile(self, wheelfile_base, *args, **kwargs):
            super().write_wheelfile(wheelfile_base, *args, **kwargs)
            # The last step before the archive is written from bdist_dir.
            for root, dirs, names in os.walk(self.bdist_dir):
                for name in dirs:
                    os.chmod(os.path.join(root, name), 0o755)
                for name in names:
                    path = os.path.join(root, name)
                    launcher = os.path.basename(root) == "bin" and name == "kova"
                    os.chmod(path, 0o755 if launcher else 0o644)

    commands["bdist_wheel"] = bdist_wheel_for_the_platform


class PlatformDistribution(Distribution):
    """Installed as platform-specific (platlib, the wheel's root): it holds
    a native program, though no extension module."""

    def has_ext_modules(self):
        return True


setup(
    distclass=PlatformDistribution,
    cmdclass=commands,
    options={"build": {"build_base": os.path.join(SCRATCH, "build")},
             "egg_info": {"egg_base": SCRATCH}},
)
