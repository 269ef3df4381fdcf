"""The package installed: by cmake --install into the prefix's Python path,
and as a wheel into a fresh virtual environment; each imports without the
build tree and finds its kep-host."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import SAMPLE

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = """
import sys, numpy, kep
site, host, sample = sys.argv[1:]
assert kep.__file__.startswith(site), kep.__file__
assert kep._files.kep_host() == host, kep._files.kep_host()
assert kep.segment(numpy.arange(12.0).reshape(3, 4)).shape == (3, 4)
record = kep.segment_file(sample, "out", no_preview=True)
assert record.ok, record.error
"""


def without_build_tree():
    """The environment with neither the build tree's package nor KEP_HOST."""
    return {name: value for name, value in os.environ.items()
            if name not in ("KEP_HOST", "PYTHONPATH")}


def test_installed_package_imports_and_finds_the_installed_host(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["KEP_TEST_CMAKE"], "--install", os.environ["KEP_TEST_BUILD_DIR"],
                    "--prefix", str(prefix)], check=True, stdout=subprocess.DEVNULL)
    site = str(prefix / os.environ["KEP_TEST_PYTHON_INSTALL_DIR"])
    env = {**without_build_tree(), "PYTHONPATH": site}
    subprocess.run([sys.executable, "-c", CHECK, site, str(prefix / "bin" / "kep-host"),
                    os.path.abspath(SAMPLE)], env=env, cwd=tmp_path, check=True)
    assert (tmp_path / "out" / "labels.tif").exists()


WHEEL_CHECK = CHECK + """
import importlib.metadata, os
assert importlib.metadata.version("kep") == kep.__version__
package = os.path.dirname(kep.__file__)
assert os.path.isfile(os.path.join(package, "py.typed"))
assert record.summary["plugin_version"] == kep.__version__
"""
# The smoke tests the installed wheel runs: labels against its own kep-host,
# masks and band-first reads, the documentation and types.
SMOKE_TESTS = ["test_segment.py::test_sample_equals_the_plugin_through_kep_host",
               "test_arrays.py", "test_package.py"]


def test_a_wheel_installs_into_a_fresh_venv_and_passes_the_smoke_tests(tmp_path):
    for module in ("build", "venv", "setuptools", "wheel"):
        if subprocess.run([sys.executable, "-c", f"import {module}"]).returncode != 0:
            pytest.skip(f"needs the Python module {module} (Debian: python3-{module})")
    # The source tree copied, so that setuptools' build/ and egg-info land
    # in the copy; the compiled parts are the build tree's, installed.
    source = tmp_path / "source"
    shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns(
        "build", "build-*", ".git", "out", "__pycache__", "*.egg-info"))
    env = {**without_build_tree(), "KEP_CMAKE_BUILD_DIR": os.environ["KEP_TEST_BUILD_DIR"]}
    subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir",
                    str(tmp_path / "dist"), str(source)], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    wheels = list((tmp_path / "dist").glob("kep-*.whl"))
    assert len(wheels) == 1, wheels

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                    str(wheels[0])], env=env, check=True)
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                          check=True, capture_output=True, text=True).stdout.strip()
    env = without_build_tree()
    work = tmp_path / "work"
    work.mkdir()
    subprocess.run([python, "-c", WHEEL_CHECK, site, os.path.join(site, "kep", "bin", "kep-host"),
                    os.path.abspath(SAMPLE)], env=env, cwd=work, check=True)
    tests = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           *[os.path.join(tests, test) for test in SMOKE_TESTS]],
                          env=env, cwd=work, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
