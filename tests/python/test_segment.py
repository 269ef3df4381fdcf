"""kep.segment, kep.segment_full and kep.gradient against the plug-in's own
results through kep-host, across dtypes, memory orders, band counts and
execution paths; bad input; threads at once."""

import os
import subprocess
import sys
import threading
import time

import numpy
import pytest

import kep
from conftest import SAMPLE, read_raster, run_kep_host, write_geotiff


@pytest.mark.parametrize("sigma, tau", [(6, 2), (3, 7), (10, 1)])
def test_sample_equals_the_plugin_through_kep_host(sample, tmp_path, sigma, tau):
    workdir = str(tmp_path / "run")
    expected = run_kep_host(SAMPLE, workdir, "--sigma", str(sigma), "--tau", str(tau))
    result = kep.segment_full(sample, sigma=sigma, tau=tau)

    assert result.labels.dtype == numpy.uint32 and result.labels.shape == sample.shape[:2]
    numpy.testing.assert_array_equal(result.labels, expected)
    numpy.testing.assert_array_equal(kep.segment(sample, sigma, tau), expected)
    output = os.path.join(workdir, "plugins", "output")
    numpy.testing.assert_array_equal(result.gradient, read_raster(os.path.join(output, "RCMG.pgm")))
    numpy.testing.assert_array_equal(result.boundaries,
                                     read_raster(os.path.join(output, "lineasKEP.pgm")))
    numpy.testing.assert_array_equal(result.mean, read_raster(os.path.join(output, "RCMG-cpu.pnm")))
    numpy.testing.assert_array_equal(kep.gradient(sample), result.gradient)
    # A label is the column-major index of its root, and a root labels itself.
    roots = numpy.unique(result.labels)
    assert result.regions == len(roots)
    height = sample.shape[0]
    assert (result.labels[roots % height, roots // height] == roots).all()


@pytest.mark.parametrize("arguments, min_size, relabel", [
    (("--min-size", "50"), 50, False), (("--relabel",), 0, True),
    (("--min-size", "50", "--relabel"), 50, True)])
def test_min_size_and_relabel_equal_kep_host(sample, tmp_path, arguments, min_size, relabel):
    expected = run_kep_host(SAMPLE, str(tmp_path / "run"), *arguments)
    labels = kep.segment(sample, min_size=min_size, relabel=relabel)
    numpy.testing.assert_array_equal(labels, expected)
    plain = kep.segment(sample)
    assert len(numpy.unique(labels)) <= len(numpy.unique(plain))
    if relabel:
        # 1..N in row-major order of first appearance.
        _, first = numpy.unique(labels.ravel(), return_index=True)
        assert list(labels.ravel()[numpy.sort(first)]) == list(range(1, len(first) + 1))


@pytest.mark.parametrize("min_size, error", [(-1, ValueError), (2**31, ValueError),
                                             ("5", TypeError), (2.5, TypeError)])
def test_bad_min_size_raises(sample, min_size, error):
    with pytest.raises(error):
        kep.segment(sample, min_size=min_size)


@pytest.mark.parametrize("bands, dtype", [(1, numpy.uint8), (1, numpy.float32),
                                          (2, numpy.uint16), (7, numpy.float64)])
def test_grey_and_multiband_equal_the_plugin(tmp_path, bands, dtype):
    rng = numpy.random.default_rng(bands)
    smooth = numpy.cumsum(rng.normal(size=(37, 53, bands)), axis=1)
    image = (smooth * 40 + 1000).astype(dtype) if dtype != numpy.uint8 else \
        numpy.clip(smooth * 20 + 128, 0, 255).astype(dtype)
    path = str(tmp_path / "image.tif")
    write_geotiff(path, image)
    expected = run_kep_host(path, str(tmp_path / "run"), "--tau", "3")

    numpy.testing.assert_array_equal(kep.segment(image, tau=3), expected)
    if bands == 1:
        numpy.testing.assert_array_equal(kep.segment(image[:, :, 0], tau=3), expected)


@pytest.mark.parametrize("env", [{"KEP_SIMD": "literal"}, {"KEP_SIMD": "literal", "KEP_THREADS": "3"},
                                 {"KEP_THREADS": "4"}])
def test_every_execution_path_gives_the_same_labels(sample, tmp_path, env):
    # KEP_SIMD and KEP_THREADS as a user sets them: in a fresh interpreter.
    result = str(tmp_path / "labels.npy")
    code = ("import sys, numpy, kep; from conftest import read_raster, SAMPLE; "
            "numpy.save(sys.argv[1], kep.segment(read_raster(SAMPLE)))")
    subprocess.run([sys.executable, "-c", code, result], env={**os.environ, **env},
                   cwd=os.path.dirname(os.path.abspath(__file__)), check=True)
    numpy.testing.assert_array_equal(numpy.load(result), kep.segment(sample))


def test_threads_argument_gives_the_same_labels(sample):
    reference = kep.segment(sample)
    for threads in (1, 2, 5):
        numpy.testing.assert_array_equal(kep.segment(sample, threads=threads), reference)


class ArrayLike:
    def __init__(self, array):
        self.array = array

    def __array__(self, dtype=None):
        return self.array if dtype is None else self.array.astype(dtype)


# Each case: the same sample values in another dtype or memory layout.
LAYOUTS = {
    "uint8": lambda a: a,
    "uint16": lambda a: a.astype(numpy.uint16),
    "int32": lambda a: a.astype(numpy.int32),
    "int64 big-endian": lambda a: a.astype(">i8"),
    "float32": lambda a: a.astype(numpy.float32),
    "float64": lambda a: a.astype(numpy.float64),
    "Fortran order": lambda a: numpy.asfortranarray(a),
    "planar view": lambda a: numpy.ascontiguousarray(a.transpose(2, 0, 1)).transpose(1, 2, 0),
    "strided slice": lambda a: numpy.repeat(numpy.repeat(a, 2, axis=0), 3, axis=1)[1::2, 2::3],
    "reversed twice": lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
    "__array__": ArrayLike,
    "nested lists": lambda a: a.tolist(),
    "masked array, nothing masked": lambda a: numpy.ma.masked_array(a, mask=False),
}


def test_dtypes_and_orders_give_the_labels_of_the_same_values(sample):
    image = sample[40:120, 100:190]
    reference = kep.segment(numpy.ascontiguousarray(image))
    for name, make in LAYOUTS.items():
        numpy.testing.assert_array_equal(kep.segment(make(image)), reference, err_msg=name)
    numpy.testing.assert_array_equal(kep.gradient(numpy.asfortranarray(image)), kep.gradient(image))


def test_float64_planar_samples_are_not_copied(sample):
    planar = numpy.ascontiguousarray(sample.transpose(2, 0, 1), dtype=numpy.float64)
    for image, axis in [(planar.transpose(1, 2, 0), -1), (planar, 0)]:
        assert numpy.shares_memory(kep._memory._prepare(image, axis, None).planar, planar)
    grey = numpy.ascontiguousarray(planar[0])
    assert numpy.shares_memory(kep._memory._prepare(grey, None, None).planar, grey)


def _huge(shape):
    return numpy.broadcast_to(numpy.uint8(1), shape)


BAD_INPUTS = [
    # (image, keyword arguments, exception, words in the message)
    (numpy.zeros((0, 5)), {}, ValueError, "the image is empty (5 x 0 pixels, 1 band)"),
    (numpy.zeros((4, 6, 0)), {}, ValueError, "the image is empty (6 x 4 pixels, 0 bands)"),
    (numpy.array([[1.0, numpy.nan], [0, 1]]), {}, ValueError, "1 samples that are not finite"),
    (numpy.array([[1.0, numpy.inf], [-numpy.inf, 1]]), {}, ValueError, "samples that are not finite"),
    (numpy.array([[0, 1e308], [-1e308, 0]]), {}, ValueError, "not finite numbers (NaN or infinity) after scaling"),
    (_huge((70000, 70000)), {}, ValueError, "the image is too large (70000 x 70000 pixels, 1 band)"),
    (_huge((1, 1 << 32, 3)), {}, ValueError, "too large"),
    (numpy.zeros(5), {}, ValueError, "shape (height, width) or (height, width, bands), the bands at channel_axis, not (5,)"),
    (numpy.zeros((2, 2, 2, 2)), {}, ValueError, "not (2, 2, 2, 2)"),
    (numpy.zeros((3, 3), complex), {}, TypeError, "integer or floating-point samples, not complex128"),
    (numpy.array([["a", "b"]]), {}, TypeError, "not <U1"),
    (numpy.zeros((3, 3), bool), {}, TypeError, "not bool"),
    (numpy.ma.masked_array(numpy.ones((3, 3)), mask=True), {}, ValueError,
     "every pixel is masked"),
    (numpy.zeros((3, 3)), {"sigma": 2.5}, ValueError, "sigma must be a whole number from -999 to 9999"),
    (numpy.zeros((3, 3)), {"sigma": 10000}, ValueError, "not 10000"),
    (numpy.zeros((3, 3)), {"tau": -1000}, ValueError, "tau must be a whole number"),
    (numpy.zeros((3, 3)), {"tau": float("nan")}, ValueError, "not nan"),
    (numpy.zeros((3, 3)), {"sigma": "6"}, TypeError, "not '6'"),
    (numpy.zeros((3, 3)), {"sigma": True}, TypeError, "not True"),
    (numpy.zeros((3, 3)), {"threads": 0}, ValueError, "threads must be None or a whole number from 1 to 1024"),
    (numpy.zeros((3, 3)), {"threads": 2.0}, TypeError, "not 2.0"),
]


@pytest.mark.parametrize("image, arguments, error, words", BAD_INPUTS)
def test_bad_input_raises_with_the_reason(image, arguments, error, words):
    with pytest.raises(error) as raised:
        kep.segment(image, **arguments)
    assert words in str(raised.value)
    if "sigma" not in arguments and "tau" not in arguments:
        with pytest.raises(error) as raised:
            kep.gradient(image, **arguments)
        assert words in str(raised.value)


@pytest.mark.parametrize("variable, value, words", [
    ("KEP_SIMD", "nonsense", "nonsense"),
    ("KEP_THREADS", "many", "KEP_THREADS=many is not valid"),
])
def test_bad_environment_raises_with_the_reason(monkeypatch, variable, value, words):
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError, match=words):
        kep.segment(numpy.zeros((3, 3)))


def test_sigma_and_tau_as_whole_floats_and_numpy_numbers(sample):
    image = sample[:50, :60]
    reference = kep.segment(image, sigma=4, tau=3)
    for sigma, tau in [(4.0, 3.0), (numpy.int16(4), numpy.float32(3))]:
        numpy.testing.assert_array_equal(kep.segment(image, sigma=sigma, tau=tau), reference)


def test_out_of_memory_raises_memory_error():
    # The core's buffers cannot be had under a low address-space limit (the
    # extension called past kep.segment's own check, which would refuse first).
    code = """
import resource, numpy, kep
planar = numpy.random.default_rng(0).random((3, 2000, 3000))
used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20), resource.RLIM_INFINITY))
try:
    kep._kep.segment(planar, 6, 2, 0, False)
except MemoryError as e:
    print('MemoryError:', e)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "MemoryError: out of memory" in done.stdout


def test_a_run_that_would_not_fit_is_refused_before_the_copy():
    # Under an address-space limit with 512 MiB to spare: kep-host's estimate
    # of a run (16 bytes per sample, 28 per pixel) is checked before the
    # float64 copy. 8 MP of 3 bands need about 596 MiB with the copy, 413 MiB
    # without it (the caller's float64 planar array, in memory already).
    code = """
import resource, numpy, kep
from kep import _memory
planar = numpy.zeros((3, 2000, 4000))
grey = numpy.zeros((2000, 4000, 3), numpy.uint8)
used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20), resource.RLIM_INFINITY))
for image in [numpy.broadcast_to(numpy.uint8(0), (40000, 40000)), grey]:
    try:
        kep.segment(image)
        print('segmented', image.shape)
    except MemoryError as e:
        print('MemoryError:', e)
print('kept:', numpy.shares_memory(_memory._planar(planar.transpose(1, 2, 0)), planar))
print('small:', kep.segment(grey[:30, :40]).shape)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 4, done.stdout
    for line, size in zip(lines, ["height 40000, width 40000 and 1 band: it would need about "
                                  "67154 MiB", "height 2000, width 4000 and 3 bands: it would "
                                  "need about 595 MiB"]):
        assert line.startswith("MemoryError: cannot segment an image of " + size), line
        assert "MiB this run may use (what is left of the" in line, line
        assert "address-space limit (ulimit -v))" in line, line
    assert lines[2:] == ["kept: True", "small: (30, 40)"]


def test_two_threads_at_once_each_get_their_own_labels(sample):
    images = [sample, numpy.ascontiguousarray(sample[::-1, :, ::-1])]
    expected = [kep.segment(image) for image in images]
    results = [[], []]

    def work(i):
        for _ in range(4):
            results[i].append(kep.segment(images[i]))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(2):
        assert len(results[i]) == 4
        for labels in results[i]:
            numpy.testing.assert_array_equal(labels, expected[i])


def test_the_gil_is_released_while_the_core_works(sample, monkeypatch):
    # The literal path makes one call last long; meanwhile this thread must
    # keep running Python (with the GIL held, it would stall for the whole call).
    monkeypatch.setenv("KEP_SIMD", "literal")
    planar = numpy.ascontiguousarray(sample.transpose(2, 0, 1), dtype=numpy.float64)
    worker = threading.Thread(target=kep.segment, args=(planar.transpose(1, 2, 0),))
    start = time.monotonic()
    worker.start()
    longest, last = 0.0, time.monotonic()
    while True:
        alive = worker.is_alive()
        now = time.monotonic()
        longest, last = max(longest, now - last), now
        if not alive:
            break
    call = now - start
    assert longest < call / 2, f"stalled {longest:.3f} s of a {call:.3f} s call"


def test_version():
    assert kep.__version__ == "1.0"


THREAD_COUNT = """
import os, sys, threading, numpy, kep
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:3])
usable = kep._kep.batch_policy(0, 1024)[0]  # kep-host's usable CPUs: affinity, cgroup quota
image = numpy.random.default_rng(0).random((600, 800))
threads = None if sys.argv[1] == "None" else int(sys.argv[1])
count = lambda: len(os.listdir("/proc/self/task"))
most, done = [0], threading.Event()
def watch():
    while not done.is_set():
        most[0] = max(most[0], count())
watcher = threading.Thread(target=watch)
watcher.start()
base = count()
kep.segment(image, threads=threads)
done.set()
watcher.join()
print(usable, most[0] - base)
"""


@pytest.mark.parametrize("env, threads, started", [
    ({}, None, lambda usable: usable - 1),        # every usable CPU, as kep-host's --threads auto
    ({"KEP_THREADS": ""}, None, lambda usable: usable - 1),
    ({"KEP_THREADS": "1"}, None, lambda usable: 0),
    ({"KEP_THREADS": "auto"}, None, lambda usable: usable - 1),
    ({}, 2, lambda usable: 1),
    ({"KEP_THREADS": "3"}, 1, lambda usable: 0),
])
def test_threads_default_to_the_usable_cpus_unless_set(env, threads, started):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs or more")
    # The threads the call starts beside its own, seen in /proc/self/task
    # while it runs, on the fast paths (the literal ones take one thread).
    environment = {k: v for k, v in os.environ.items() if k != "KEP_THREADS"}
    environment.update({"KEP_SIMD": "", **env})
    done = subprocess.run([sys.executable, "-c", THREAD_COUNT, str(threads)], env=environment,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    usable, seen = map(int, done.stdout.split())
    assert usable >= 2 and seen == started(usable)
