"""segment_file and segment_files: kep-host run's files for each raster, one
by one, in local processes and on a Dask cluster of worker processes; the
failures in the records."""

import concurrent.futures
import filecmp
import logging
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import zipfile

import numpy
import pytest

import kep
from conftest import SAMPLE, read_raster, run_kep_host, write_geotiff

SIGMA, TAU = 4, 3
PLUGIN_FILES = ["RCMG.pgm", "segmentacion.txt", "lineasKEP.pgm", "RCMG-cpu.pnm"]
# The tests' stand-in plug-in: KEP_FAKE_MODE=slow makes a run take
# KEP_FAKE_SECONDS (default 60) holding its working directory.
FAKE_PLUGIN = os.path.join(os.environ.get("KEP_TEST_BUILD_DIR", ""), "tests", "cli",
                           "libkep_fake_plugin.so")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Rasters of several kinds, and one that is not a raster at all."""
    folder = tmp_path_factory.mktemp("inputs")
    sample = read_raster(SAMPLE)
    grey, bands = str(folder / "grey.tif"), str(folder / "bands.tif")
    write_geotiff(grey, sample[20:200, 10:250, 1])
    stack = numpy.dstack([sample, sample[:, :, :2].astype(numpy.float32) * 0.5 + 3])
    write_geotiff(bands, stack.astype(numpy.float32)[::2, ::2])
    corrupt = folder / "corrupt.tif"
    corrupt.write_bytes(b"II*\x00" + bytes(range(256)) * 8)
    return {"good": [SAMPLE, grey, bands], "corrupt": str(corrupt)}


@pytest.fixture(scope="module")
def expected(inputs, tmp_path_factory):
    """labels.tif of each good input by kep-host run itself, and its workdir."""
    result = {}
    for i, path in enumerate(inputs["good"]):
        workdir = str(tmp_path_factory.mktemp(f"reference{i}"))
        result[path] = (run_kep_host(path, workdir, "--sigma", str(SIGMA), "--tau", str(TAU)),
                        workdir)
    return result


def assert_same_files(record, expected_labels, reference_workdir):
    assert record.ok, record.error
    assert record.error is None
    numpy.testing.assert_array_equal(read_raster(record.outputs["labels"]), expected_labels)
    assert record.regions == len(numpy.unique(expected_labels))
    assert record.seconds >= 0
    workdir = record.outputs["workdir"]
    for name in PLUGIN_FILES:
        assert filecmp.cmp(os.path.join(workdir, "plugins", "output", name),
                           os.path.join(reference_workdir, "plugins", "output", name),
                           shallow=False), name


def test_segment_file_writes_what_kep_host_run_writes(inputs, expected, tmp_path):
    for i, path in enumerate(inputs["good"]):
        record = kep.segment_file(path, tmp_path / str(i), sigma=SIGMA, tau=TAU)
        assert record.path == path
        assert os.path.samefile(record.outputs["workdir"], tmp_path / str(i))
        assert_same_files(record, *expected[path])
        assert record.summary["sigma"] == SIGMA and record.summary["tau"] == TAU


def test_a_name_like_an_option_is_still_a_file(expected, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    shutil.copy(SAMPLE, "-scene.ppm")
    record = kep.segment_file("-scene.ppm", "out", sigma=SIGMA, tau=TAU)
    assert record.path == "-scene.ppm"
    assert_same_files(record, *expected[SAMPLE])


def test_a_name_that_is_not_utf8_comes_back_as_os_fsdecode_gives_it(expected, tmp_path):
    folder = os.fsencode(tmp_path)
    image = os.fsdecode(os.path.join(folder, b"sc\xe9ne.ppm"))
    shutil.copy(SAMPLE, image)
    out = os.fsdecode(os.path.join(folder, b"out\xff"))
    record = kep.segment_file(pathlib.Path(image), pathlib.Path(out), sigma=SIGMA, tau=TAU)
    assert_same_files(record, *expected[SAMPLE])
    assert record.path == image and record.summary["input"] == image
    assert record.outputs["workdir"] == out
    assert pathlib.Path(record.outputs["labels"]) == pathlib.Path(out, "labels.tif")
    assert all(pathlib.Path(path).exists() for path in record.outputs.values())
    [many] = kep.segment_files([image], tmp_path / "many", sigma=SIGMA, tau=TAU)
    assert_same_files(many, *expected[SAMPLE])
    assert many.outputs["workdir"] == os.fsdecode(os.path.join(folder, b"many", b"sc\xe9ne"))
    missing = kep.segment_file(os.fsdecode(os.path.join(folder, b"gone\xe9.tif")), out)
    assert not missing.ok and "gone\udce9.tif" in missing.error


def test_options_become_kep_host_options(tmp_path):
    record = kep.segment_file(SAMPLE, tmp_path / "a", no_preview=True, bands=[3, 1])
    assert record.ok, record.error
    assert "preview" not in record.outputs
    assert not (tmp_path / "a" / "preview.png").exists()
    assert record.summary["bands"] == 2
    expected = run_kep_host(SAMPLE, str(tmp_path / "b"), "--bands", "3,1")
    numpy.testing.assert_array_equal(read_raster(record.outputs["labels"]), expected)
    # Any sequence of band numbers: a range, a NumPy array (of NumPy integers).
    for i, bands in enumerate([(3, numpy.int64(1)), range(3, 0, -2), numpy.array([3, 1])]):
        record = kep.segment_file(SAMPLE, tmp_path / f"a{i}", no_preview=True, bands=bands)
        assert record.ok, (bands, record.error)
        numpy.testing.assert_array_equal(read_raster(record.outputs["labels"]), expected)

    with pytest.raises(TypeError, match="workdir"):
        kep.segment_file(SAMPLE, tmp_path / "d", workdir="elsewhere")
    with pytest.raises(ValueError, match="tau must be a whole number"):
        kep.segment_file(SAMPLE, tmp_path / "e", tau=1.5)


@pytest.mark.parametrize("call, keyword, error, words", [
    (kep.segment_file, {"timout": 5}, TypeError, "segment_file() got an unexpected keyword "
     "argument 'timout': `kep-host run` has no option --timout (did you mean timeout"),
    (kep.segment_file, {"no_such_option": 7}, TypeError, "has no option --no-such-option"),
    (kep.segment_file, {"polygon": "x.gpkg"}, TypeError, "(did you mean polygons"),
    (kep.segment_file, {"timeout": 0}, ValueError,
     "timeout must be None or a number of seconds above 0, not 0"),
    (kep.segment_file, {"timeout": "5"}, TypeError, "not '5'"),
    (kep.segment_files, {"job": 2}, TypeError,
     "segment_files() got an unexpected keyword argument 'job'"),
    (kep.segment_files, {"timeout": float("nan")}, ValueError, "not nan"),
])
def test_a_misspelt_or_bad_keyword_raises_before_any_run(tmp_path, call, keyword, error, words):
    with pytest.raises(error) as raised:
        call(SAMPLE if call is kep.segment_file else [SAMPLE], tmp_path / "out", **keyword)
    assert words in str(raised.value)
    assert not (tmp_path / "out").exists()


def test_a_run_past_its_timeout_is_stopped_and_reported(tmp_path, monkeypatch):
    done = kep.segment_file(SAMPLE, tmp_path / "w", plugin=FAKE_PLUGIN, no_preview=True)
    assert done.ok, done.error
    before = (tmp_path / "w" / "labels.tif").read_bytes()
    monkeypatch.setenv("KEP_FAKE_MODE", "slow")
    start = time.monotonic()
    late = kep.segment_file(SAMPLE, tmp_path / "w", plugin=FAKE_PLUGIN, timeout=1.5)
    assert time.monotonic() - start < 30
    assert not late.ok and late.error == "timed out after 1.5 s"
    # Stopped as on an interrupt: the earlier run's files as they were, no
    # run left holding the folder, no temporary left in it.
    assert (tmp_path / "w" / "labels.tif").read_bytes() == before
    assert not [p for p in os.listdir(tmp_path / "w") if p.startswith(".kep")]
    # Each of segment_files' runs has the timeout of its own.
    start = time.monotonic()
    records = kep.segment_files([SAMPLE, SAMPLE], tmp_path / "out", plugin=FAKE_PLUGIN,
                                timeout=1, jobs=2)
    assert time.monotonic() - start < 30
    assert [r.error for r in records] == ["timed out after 1 s"] * 2


def test_a_file_that_cannot_be_segmented_is_a_record(inputs, tmp_path, monkeypatch):
    corrupt = kep.segment_file(inputs["corrupt"], tmp_path / "corrupt")
    assert not corrupt.ok and corrupt.regions is None
    assert corrupt.error and "corrupt.tif" in corrupt.error
    missing = kep.segment_file(tmp_path / "missing.tif", tmp_path / "missing")
    assert not missing.ok and "missing.tif" in missing.error
    monkeypatch.setenv("KEP_HOST", str(tmp_path / "no-host"))
    no_host = kep.segment_file(SAMPLE, tmp_path / "none")
    assert not no_host.ok and "cannot run" in no_host.error


@pytest.mark.parametrize("paths, arguments, error, words", [
    (SAMPLE, {}, TypeError, "paths must be a list of paths"),
    (pathlib.Path(SAMPLE), {}, TypeError, "paths must be a list of paths"),
    ([SAMPLE], {"jobs": 0}, ValueError, "jobs must be None or a whole number from 1 up, not 0"),
    ([SAMPLE], {"jobs": -2}, ValueError, "not -2"),
    ([SAMPLE], {"jobs": 2.5}, TypeError, "not 2.5"),
    ([SAMPLE], {"jobs": "4"}, TypeError, "not '4'"),
    ([SAMPLE], {"jobs": True}, TypeError, "not True"),
    ([SAMPLE], {"client": "tcp://scheduler:8786"}, TypeError,
     "client must be a dask.distributed.Client"),
    ([SAMPLE], {"polygons": "/tmp/regions.gpkg"}, ValueError,
     "polygons='/tmp/regions.gpkg' would be one file for every image"),
    ([SAMPLE], {"stats": "regions.csv"}, ValueError,
     "stats='regions.csv' would be one file for every image: give stats=True"),
], ids=["str", "Path", "jobs 0", "jobs negative", "jobs fraction", "jobs text", "jobs bool",
        "client address", "one polygons file for all", "one relative stats file for all"])
def test_bad_arguments_to_segment_files_raise_before_any_run(paths, arguments, error, words,
                                                            tmp_path):
    with pytest.raises(error) as raised:
        kep.segment_files(paths, tmp_path / "out", **arguments)
    assert words in str(raised.value)
    assert not (tmp_path / "out").exists()


def test_each_image_gets_its_own_files_under_batchs_names(inputs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    paths = inputs["good"][:2]
    records = kep.segment_files(paths, "out", sigma=SIGMA, tau=TAU, polygons=True, stats=True,
                                labels=True, jobs=2)
    for record, path in zip(records, paths):
        assert record.ok, record.error
        workdir = record.outputs["workdir"]
        stem = os.path.splitext(os.path.basename(path))[0]
        assert workdir == os.path.join(os.getcwd(), "out", stem)
        for kind, name in [("polygons", "polygons.gpkg"), ("stats", "stats.csv"),
                           ("labels", "labels.tif"), ("preview", "preview.png")]:
            assert record.outputs[kind] == os.path.join(workdir, name), kind
            assert os.path.isfile(record.outputs[kind]), kind


def test_relative_names_are_taken_from_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkdir("sub")
    record = kep.segment_file(SAMPLE, "rel", polygons="sub/p.gpkg", stats="s.csv",
                              no_preview=True)
    assert record.ok, record.error
    here = os.getcwd()
    assert record.outputs["workdir"] == os.path.join(here, "rel")
    assert record.outputs["polygons"] == os.path.join(here, "sub", "p.gpkg")
    assert record.outputs["stats"] == os.path.join(here, "s.csv")
    for kind, path in record.outputs.items():
        assert os.path.isabs(path) and os.path.exists(path), (kind, path)


def test_working_directories_are_named_as_kep_host_batch_names_them(tmp_path):
    # A backslash, a colon and a control character are replaced, and the
    # names that then clash are numbered, the same way by both.
    folder = tmp_path / "in"
    folder.mkdir()
    paths = []
    for name in ["a\\b.tif", "a:b.tif", "a_b.tif", "tab\tname.tif", "plain.tif"]:
        write_geotiff(str(folder / name), numpy.arange(64, dtype=numpy.uint8).reshape(8, 8))
        paths.append(str(folder / name))
    records = kep.segment_files(paths, tmp_path / "py", no_preview=True, jobs=2)
    assert all(record.ok for record in records), [record.error for record in records]
    subprocess.run([kep._files.kep_host(), "batch", *paths, "--out", str(tmp_path / "cli"),
                    "-q"], check=True, stdout=subprocess.DEVNULL)
    python_names = [os.path.basename(record.outputs["workdir"]) for record in records]
    assert python_names == ["a_b", "a_b-2", "a_b-3", "tab_name", "plain"]
    assert sorted(python_names) == sorted(os.listdir(tmp_path / "cli"))


def test_gdal_special_names_reach_the_file_from_any_directory(expected, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs("in")
    shutil.copy(SAMPLE, "in/scene.ppm")
    gdal = pytest.importorskip("osgeo.gdal")
    gdal.Translate("in/scene.tif", SAMPLE)
    with zipfile.ZipFile("in/scenes.zip", "w") as archive:
        archive.write(SAMPLE, "inner/scene.ppm")
    names = ["/vsizip/in/scenes.zip/inner/scene.ppm", "GTIFF_DIR:1:in/scene.tif",
             "in/scene.ppm"]
    if gdal.GetDriverByName("netCDF"):
        gdal.Translate("in/scene.nc", SAMPLE, format="netCDF")
        names.append('NETCDF:"in/scene.nc":Band1')
    records = kep.segment_files(names, "out", sigma=SIGMA, tau=TAU, jobs=2)
    for record in records:
        if record.path.startswith("NETCDF:"):
            assert record.ok, record.error
        else:
            assert_same_files(record, *expected[SAMPLE])
        # Handed over with the file's absolute path, as a worker elsewhere needs it.
        assert str(tmp_path / "in") in record.summary["input"], record.summary["input"]


@pytest.fixture(params=["local processes", "dask cluster"])
def client(request, tmp_path):
    if request.param == "local processes":
        yield None
        return
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None,
                                       local_directory=str(tmp_path / "dask"),
                                       silence_logs=logging.ERROR)
    with cluster, distributed.Client(cluster) as dask_client:
        yield dask_client


def test_segment_files_gives_each_image_kep_host_runs_files(inputs, expected, tmp_path, client):
    paths = inputs["good"] + [inputs["corrupt"], SAMPLE]
    records = kep.segment_files(paths, tmp_path / "out", sigma=SIGMA, tau=TAU, client=client)

    assert [r.path for r in records] == paths
    for record in records[:3] + records[4:]:
        assert_same_files(record, *expected[record.path])
    assert not records[3].ok and "corrupt.tif" in records[3].error
    # A folder per image, named after its stem, numbered when two clash.
    names = [os.path.basename(r.outputs["workdir"]) for r in records if r.ok]
    assert names == ["scene", "grey", "bands", "scene-2"]
    assert all(os.path.dirname(r.outputs["workdir"]) == str(tmp_path / "out")
               for r in records if r.ok)


def test_progress_shows_a_bar(tmp_path, client, capsys):
    records = kep.segment_files([SAMPLE, SAMPLE], tmp_path / "out", no_preview=True,
                                client=client, progress=True)
    assert all(r.ok for r in records)
    shown = capsys.readouterr()
    if client is None:
        assert shown.err.endswith("\rsegment_files [" + "#" * 30 + "] 2/2 images\n"), shown.err
        assert "] 0/2 images" in shown.err and "] 1/2 images" in shown.err
    else:  # Dask's text bar
        assert "100% Completed" in shown.out, shown.out


def lock_holder(workdir, timeout=20):
    """The process id in workdir/kep-host.lock once a run has taken it."""
    lock = pathlib.Path(workdir) / "kep-host.lock"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = lock.read_text() if lock.exists() else ""
        if text.endswith("\n"):
            return int(text.splitlines()[0])
        time.sleep(0.02)
    raise AssertionError(f"no run took {workdir} in {timeout} s")


def _stat_fields(pid):
    """/proc/pid/stat after the command name: state, parent, ...; None once gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except FileNotFoundError:
        return None
    return text[text.rindex(")") + 2:].split()


def ended(pid, timeout=10):
    """Whether process pid ends within timeout seconds (a zombie has ended:
    an orphan's new parent may not reap it)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        fields = _stat_fields(pid)
        if fields is None or fields[0] == "Z":
            return True
        time.sleep(0.02)
    return False


def test_a_killed_caller_takes_its_kep_host_run_with_it(tmp_path):
    caller = subprocess.Popen(
        [sys.executable, "-c", "import sys, kep; kep.segment_file(*sys.argv[1:3], plugin=sys.argv[3])",
         SAMPLE, str(tmp_path / "w"), FAKE_PLUGIN],
        env={**os.environ, "KEP_FAKE_MODE": "slow"})
    run = lock_holder(tmp_path / "w")
    caller.kill()
    caller.wait()
    assert ended(run), "kep-host outlived the process that ran it"
    record = kep.segment_file(SAMPLE, tmp_path / "w", plugin=FAKE_PLUGIN)
    assert record.ok, record.error


def test_a_run_waits_a_while_for_its_working_directory(tmp_path):
    """As a retried task does for the run it replaces, still ending."""
    holder = subprocess.Popen(
        [kep._files.kep_host(), "run", SAMPLE, "--workdir", str(tmp_path / "w"), "--plugin",
         FAKE_PLUGIN, "-q"], env={**os.environ, "KEP_FAKE_MODE": "slow", "KEP_FAKE_SECONDS": "2"})
    lock_holder(tmp_path / "w")
    record = kep.segment_file(SAMPLE, tmp_path / "w", plugin=FAKE_PLUGIN)
    assert holder.wait() == 0
    assert record.ok, record.error


def test_a_task_whose_worker_is_killed_is_retried_and_succeeds(tmp_path, monkeypatch):
    distributed = pytest.importorskip("distributed")
    monkeypatch.setenv("KEP_FAKE_MODE", "slow")  # for the workers, started with this environment
    monkeypatch.setenv("KEP_FAKE_SECONDS", "3")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None,
                                       local_directory=str(tmp_path / "dask"),
                                       silence_logs=logging.CRITICAL)
    with cluster, distributed.Client(cluster) as client, \
            concurrent.futures.ThreadPoolExecutor(1) as caller:
        call = caller.submit(kep.segment_files, [SAMPLE], tmp_path / "out", client=client,
                             plugin=FAKE_PLUGIN)
        run = lock_holder(tmp_path / "out" / "scene")
        worker = int(_stat_fields(run)[1])
        os.kill(worker, signal.SIGKILL)
        records = call.result(timeout=120)
    assert ended(run), "kep-host outlived its killed worker"
    assert records[0].ok, records[0].error
