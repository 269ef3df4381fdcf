"""The package as its users' tools see it: help() with NumPy-style sections,
examples that run, and types that mypy checks."""

import doctest
import os
import pydoc
import subprocess
import sys
import sysconfig

import pytest

import kep


@pytest.mark.parametrize("function, words", [
    (kep.segment, ["channel_axis", "mask", "threads", "KEP_THREADS", "kep.NODATA_LABEL",
                   "channel_axis=0", "ReadAsArray"]),
    (kep.segment_full, ["channel_axis", "mask", "Segmentation"]),
    (kep.gradient, ["channel_axis", "RCMG.pgm"]),
    (kep.segment_file, ["timeout", "**options", "TypeError", "kep-host run"]),
    (kep.segment_files, ["client", "jobs", "timeout", "progress", "TypeError"]),
    (kep.segment_dask, ["channel_axis", "mask", "kep.segment", "chunks", "compute"]),
    (kep.segment_scene, ["client", "tile", "labels.tif", "overwrite", "ConnectionError"]),
])
def test_help_shows_parameters_returns_raises_and_an_example(function, words):
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    for section in ["Parameters\n    ----------", "Returns\n    -------", "Raises\n    ------",
                    "Examples\n    --------", ">>> "]:
        assert section in text, (function.__name__, section)
    for word in words:
        assert word in text, (function.__name__, word)


def test_the_examples_run():
    for module in (kep._memory, kep._files):
        failed, tried = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
        assert failed == 0 and (tried > 0 or module is kep._files)


# A user's program: what mypy must accept and what it must refuse.
USER = """
import numpy
import kep
from numpy.typing import NDArray

image = numpy.zeros((3, 4, 5), numpy.uint16)
labels: NDArray[numpy.uint32] = kep.segment(image, 6, 2, channel_axis=0, mask=image[0] > 0)
grad: NDArray[numpy.uint8] = kep.gradient(image, channel_axis=None, threads=2)
result: kep.Segmentation = kep.segment_full(image)
records: list[kep.FileResult] = kep.segment_files(["a.tif"], "out", timeout=5.0, progress=True)
record: kep.FileResult = kep.segment_file("a.tif", "out", polygons="x.gpkg")
wrong: str = kep.segment(image)
"""


def test_mypy_accepts_the_package_strictly_and_checks_a_users_calls(tmp_path):
    if subprocess.run([sys.executable, "-m", "mypy", "--version"],
                      capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (Debian: mypy)")
    (tmp_path / "user.py").write_text(USER)
    root = os.path.dirname(os.path.dirname(kep.__file__))
    # An installed package is found by its py.typed; the build tree's by MYPYPATH.
    env = dict(os.environ)
    if root not in (sysconfig.get_path("platlib"), sysconfig.get_path("purelib")):
        env["MYPYPATH"] = root
    # One run for both (mypy's start, NumPy's stubs, takes most of the time).
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
                           "--strict", "--allow-untyped-calls", os.path.dirname(kep.__file__),
                           str(tmp_path / "user.py")], capture_output=True, text=True, env=env)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "user.py:12:" in errors[0], done.stdout
    assert 'expression has type "ndarray[Any, dtype[unsignedinteger[_32Bit]]]"' in errors[0]
