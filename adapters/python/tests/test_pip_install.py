"""pip installs the package from its source directory into a fresh virtual
environment (numpy from the system's site packages), and that copy, with
no QZBMP_MODULE and no path into this tree, reads bitmaps with the module
it carries.

Environment: QZBMP_SOURCE_DIR (the project), QZBMP_PYTHON (Debian's
python3), QZBMP_TOOL, QZBMP_EXAMPLES.
"""
import os
import shutil
import subprocess
import sys

import pytest

SOURCE = os.environ["QZBMP_SOURCE_DIR"]
PYTHON = os.environ.get("QZBMP_PYTHON", sys.executable)
EXAMPLES = os.environ["QZBMP_EXAMPLES"]

CHECK = r"""
import json, os, pkgutil, sys
import numpy
from PIL import Image
import qzbmp
png, bmp = sys.argv[1], sys.argv[2]
want = numpy.asarray(Image.open(png).convert("RGB"))
got = qzbmp.read(bmp, as_rgb=True)
try:
    qzbmp.read(open(bmp, "rb").read()[:100])
    reason = None
except qzbmp.Error as error:
    reason = str(error)
here = os.path.dirname(qzbmp.__file__)
print(json.dumps({"package": qzbmp.__file__, "module": qzbmp.module_path(),
                  "same": bool(numpy.array_equal(got, want)),
                  "reason": reason,
                  "submodules": [m.name for m in
                                 pkgutil.iter_modules(qzbmp.__path__)],
                  "typed": [os.path.isfile(os.path.join(here, f))
                            for f in ("py.typed", "_qzbmp.pyi")]}))
"""


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    root = tmp_path_factory.mktemp("pip")
    # A copy, so the build leaves nothing in the source tree.
    package = root / "src"
    shutil.copytree(os.path.join(SOURCE, "adapters", "python"), package,
                    ignore=shutil.ignore_patterns("build", "*.egg-info",
                                                  "__pycache__"))
    env_dir = root / "venv"
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages",
                    str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    env = dict(os.environ, QZBMP_SOURCE_DIR=SOURCE)
    env.pop("QZBMP_MODULE", None)
    subprocess.run([str(python), "-m", "pip", "install", "--no-index",
                    "--no-build-isolation", "--quiet", str(package)],
                   check=True, env=env, cwd=str(root))
    return root, python


def run_check(root, python, env):
    bmp = os.path.join(EXAMPLES, "rle4.bmp")
    png = root / "rle4.png"
    subprocess.run([os.environ["QZBMP_TOOL"], "convert", bmp, str(png)],
                   check=True)
    out = subprocess.run([str(python), "-c", CHECK, str(png), bmp],
                         capture_output=True, text=True, env=env,
                         cwd=str(root))
    return out


def test_the_installed_package_carries_its_module(venv):
    root, python = venv
    env = {k: v for k, v in os.environ.items()
           if k not in ("QZBMP_MODULE", "PYTHONPATH")}
    out = run_check(root, python, env)
    assert out.returncode == 0, out.stderr
    import json
    facts = json.loads(out.stdout)
    site = str(root / "venv")
    assert facts["package"].startswith(site)
    assert facts["module"].startswith(site)
    assert facts["module"].endswith("/qzbmp/_module/libqzbmprd80.so")
    assert facts["same"]
    # A cut file still fails with a reason, not a crash.
    assert facts["reason"]
    # help(qzbmp) lists the package's modules, not the module file it
    # carries; the type information is installed.
    assert "libqzbmprd80" not in facts["submodules"]
    assert "pillow" in facts["submodules"]
    assert facts["typed"] == [True, True]


def test_qzbmp_module_overrides_the_carried_module(venv):
    root, python = venv
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["QZBMP_MODULE"] = str(root / "absent" / "libqzbmprd80.so")
    out = run_check(root, python, env)
    assert out.returncode != 0
    assert "absent/libqzbmprd80.so" in out.stderr
    assert "QZBMP_MODULE" in out.stderr


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    """The sdist, made from a copy of the package directory as the README
    says, and a place with nothing of the project's tree beside it."""
    root = tmp_path_factory.mktemp("sdist")
    package = root / "src"
    shutil.copytree(os.path.join(SOURCE, "adapters", "python"), package,
                    ignore=shutil.ignore_patterns("build", "*.egg-info",
                                                  "__pycache__"))
    env = dict(os.environ, QZBMP_SOURCE_DIR=SOURCE)
    subprocess.run([PYTHON, "setup.py", "-q", "sdist", "-d", str(root)],
                   check=True, env=env, cwd=str(package),
                   capture_output=True)
    shutil.rmtree(package)
    made = [p for p in root.iterdir() if p.name.endswith(".tar.gz")]
    assert len(made) == 1
    return root, made[0]


def offline_env():
    return {k: v for k, v in os.environ.items()
            if k not in ("QZBMP_MODULE", "PYTHONPATH", "QZBMP_SOURCE_DIR")}


def test_the_sdist_carries_its_sources_and_installs_offline(sdist):
    import tarfile
    root, archive = sdist
    with tarfile.open(archive) as tar:
        names = tar.getnames()
    top = names[0].split("/")[0]
    for needed in ("project/CMakeLists.txt", "project/host/reading/BitmapDecoder.cpp",
                   "project/qzfiler/interfaces/HostStream.h",
                   "project/adapters/python/src/_qzbmp.cpp", "setup.py",
                   "pyproject.toml", "qzbmp/__init__.py"):
        assert top + "/" + needed in names, needed
    # The README's offline recipe: a venv that sees Debian's numpy and
    # Pillow, and pip with no index and no build isolation.
    env_dir = root / "venv"
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages",
                    str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "--no-index",
                    "--no-build-isolation", "--quiet", str(archive)],
                   check=True, env=offline_env(), cwd=str(root))
    out = run_check(root, python, offline_env())
    assert out.returncode == 0, out.stderr
    import json
    facts = json.loads(out.stdout)
    assert facts["package"].startswith(str(env_dir))
    assert facts["module"].startswith(str(env_dir))
    assert facts["same"] and facts["reason"]


def test_the_wheel_is_tagged_for_this_interpreter_and_machine(sdist):
    import platform
    root, archive = sdist
    out = root / "wheels"
    subprocess.run([PYTHON, "-m", "pip", "wheel", "--no-index",
                    "--no-build-isolation", "--no-deps", "--quiet", "-w",
                    str(out), str(archive)],
                   check=True, env=offline_env(), cwd=str(root))
    (wheel,) = [p.name for p in out.iterdir()]
    python = "cp%d%d" % sys.version_info[:2]
    # A local build: this interpreter's ABI and machine, not manylinux.
    assert wheel.endswith("-%s-%s-linux_%s.whl" % (python, python,
                                                    platform.machine())), wheel
