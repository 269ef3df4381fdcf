"""cmake --install puts the package into the prefix's Python path, where it
imports without the build tree and finds the installed kep-host."""

import os
import subprocess
import sys

from conftest import SAMPLE

CHECK = """
import sys, numpy, kep
site, host, sample = sys.argv[1:]
assert kep.__file__.startswith(site), kep.__file__
assert kep._files.kep_host() == host, kep._files.kep_host()
assert kep.segment(numpy.arange(12.0).reshape(3, 4)).shape == (3, 4)
record = kep.segment_file(sample, "out", no_preview=True)
assert record.ok, record.error
"""


def test_installed_package_imports_and_finds_the_installed_host(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["KEP_TEST_CMAKE"], "--install", os.environ["KEP_TEST_BUILD_DIR"],
                    "--prefix", str(prefix)], check=True, stdout=subprocess.DEVNULL)
    site = str(prefix / os.environ["KEP_TEST_PYTHON_INSTALL_DIR"])
    env = {name: value for name, value in os.environ.items() if name != "KEP_HOST"}
    env["PYTHONPATH"] = site
    subprocess.run([sys.executable, "-c", CHECK, site, str(prefix / "bin" / "kep-host"),
                    os.path.abspath(SAMPLE)], env=env, cwd=tmp_path, check=True)
    assert (tmp_path / "out" / "labels.tif").exists()
