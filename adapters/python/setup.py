"""Builds the qzbmp extension with the project's own CMake build, so that it
compiles against the host toolkit exactly as the rest of the project does,
and puts the module it built beside the extension: the installed package
carries its module.

    pip install --no-build-isolation adapters/python

QZBMP_SOURCE_DIR names the project's source tree when this directory has
been copied elsewhere. An sdist carries the parts of the tree the build
needs in its folder project/, so that it builds on its own:

    python3 -m build --sdist --no-isolation adapters/python
    pip install --no-build-isolation qzbmp-<version>.tar.gz
"""
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
# Where an sdist keeps the project's sources.
CARRIED = os.path.join(HERE, "project")
SOURCE = os.environ.get("QZBMP_SOURCE_DIR") or (
    CARRIED if os.path.isdir(CARRIED) else os.path.dirname(
        os.path.dirname(HERE)))
# What configuring the module, the host toolkit and this package reads.
PROJECT_PARTS = ["CMakeLists.txt", "cmake", "qzfiler", "host",
                 "tools", "examples", "tests/support", "completion",
                 "docs/qzbmp.1",
                 "adapters/CMakeLists.txt", "adapters/gdk-pixbuf",
                 "adapters/python/CMakeLists.txt", "adapters/python/src",
                 "adapters/python/qzbmp"]


class ProjectSdist(sdist):
    """An sdist that carries the C++ sources its build needs."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        if not os.path.isfile(os.path.join(SOURCE, "CMakeLists.txt")):
            sys.exit("qzbmp: no project sources in %s (set "
                     "QZBMP_SOURCE_DIR)" % SOURCE)
        ignore = shutil.ignore_patterns("__pycache__", "*.pyc", "build*")
        for part in PROJECT_PARTS:
            here = os.path.join(SOURCE, part)
            there = os.path.join(base_dir, "project", part)
            if not os.path.exists(here):
                continue
            os.makedirs(os.path.dirname(there), exist_ok=True)
            if os.path.isdir(here):
                shutil.copytree(here, there, ignore=ignore)
            else:
                shutil.copy2(here, there)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        configure = [
            "cmake", "-S", SOURCE, "-B", build,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQZBMP_BUILD_TOOLS=ON",
            "-DQZBMP_BUILD_ADAPTERS=AUTO",
            "-DQZBMP_BUILD_TESTS=OFF",
            "-DQZBMP_BUILD_BENCH=OFF",
            "-DQZBMP_BUILD_FUZZERS=OFF",
            "-DPython3_EXECUTABLE=" + sys.executable,
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        listing = os.path.join(build, "adapters", "python", "built-files.txt")
        if not os.path.isfile(listing):
            sys.exit("qzbmp: the configure step left the Python package out "
                     "(see its summary above): python3-dev and python3-numpy "
                     "are needed")
        subprocess.check_call(["cmake", "--build", build, "--parallel",
                               "--target", "qzbmp_python", "qzbmprd80"])
        with open(listing) as f:
            extension, module = f.read().split()
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(extension, target)
        # In a folder that is no package, so that help(qzbmp) and pkgutil
        # do not list the module as an importable submodule.
        carried = os.path.join(os.path.dirname(target), "_module")
        os.makedirs(carried, exist_ok=True)
        shutil.copyfile(module, os.path.join(carried, "libqzbmprd80.so"))


setup(ext_modules=[Extension("qzbmp._qzbmp", sources=[])],
      cmdclass={"build_ext": CMakeBuild, "sdist": ProjectSdist})
