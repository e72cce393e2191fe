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
