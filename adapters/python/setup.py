"""Builds the qzbmp extension with the project's own CMake build, so that it
compiles against the host toolkit exactly as the rest of the project does,
and puts the module it built beside the extension: the installed package
carries its module.

    pip install --no-build-isolation adapters/python

QZBMP_SOURCE_DIR names the project's source tree when this directory has
been copied elsewhere.
"""
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QZBMP_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(HERE))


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
      cmdclass={"build_ext": CMakeBuild})
