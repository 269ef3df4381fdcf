"""kep.segment_dask against kep.segment over awkward chunkings, masks and
refusals; on a LocalCluster of processes and on a scheduler and workers
started by hand, with a worker killed mid-run and the scheduler lost; and
kep.segment_scene against kep-host run --tile's labels.tif."""

import asyncio
import concurrent.futures
import json
import logging
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy
import pytest

da = pytest.importorskip("dask.array", reason="dask is not installed (Debian: python3-dask)")
distributed = pytest.importorskip(
    "distributed", reason="dask.distributed is not installed (Debian: python3-distributed)")
from osgeo import gdal  # noqa: E402

import kep  # noqa: E402
from conftest import SAMPLE  # noqa: E402
from test_arrays import bands_with_nodata, dem_with_nodata, rgba, write_raster  # noqa: E402

gdal.UseExceptions()


def textured(shape, dtype=numpy.uint8, seed=0):
    """A smooth random image (blobs of colour, so that regions span tiles)."""
    rng = numpy.random.default_rng(seed)
    noise = rng.normal(size=shape).cumsum(axis=0).cumsum(axis=1)
    noise = (noise - noise.min()) / max(numpy.ptp(noise), 1e-9)
    if numpy.dtype(dtype).kind == "f":
        return (noise * 2000 - 500).astype(dtype)
    return (noise * numpy.iinfo(dtype).max).astype(dtype)


def blob_mask(height, width):
    r, c = numpy.mgrid[:height, :width]
    return ((r - height / 2) ** 2 + (c - width / 3) ** 2) > (min(height, width) / 4) ** 2


def tile_of_nodata(height, width):
    valid = numpy.ones((height, width), bool)
    valid[16:32, 16:32] = False
    return valid


# name, shape, chunks (rows, columns), sigma, tau, mask maker
CASES = [
    ("chunks_smaller_than_the_halo", (40, 48, 3), (8, 8), 3, 4, None),
    ("one_pixel_wider_than_a_multiple", (33, 49, 2), (16, 16), 2, 3, None),
    ("rows_of_one_pixel", (24, 40, 3), (1, 40), 3, 2, None),
    ("columns_of_one_pixel", (24, 40, 3), (24, 1), 3, 2, None),
    ("an_image_of_one_row", (1, 120, 3), (1, 25), 6, 2, None),
    ("an_image_of_one_column", (120, 1, 3), (25, 1), 6, 2, None),
    ("uneven_chunks", (30, 36, 3), ((10, 3, 17), (5, 30, 1)), 2, 3, None),
    ("one_chunk", (30, 36, 3), (30, 36), 3, 2, None),
    ("roots_beyond_the_next_chunk", (20, 30, 3), (4, 5), 2, 40, None),
    ("sigma_zero", (20, 30, 3), (8, 8), 0, 3, None),
    ("masked_pixels", (40, 48, 3), (9, 9), 3, 4, blob_mask),
    ("a_chunk_of_only_nodata", (32, 48, 3), (16, 16), 3, 5, tile_of_nodata),
]


@pytest.mark.parametrize("name, shape, chunks, sigma, tau, make_mask", CASES,
                         ids=[c[0] for c in CASES])
def test_segment_dask_gives_kep_segments_labels(name, shape, chunks, sigma, tau, make_mask):
    image = textured(shape, seed=len(name))
    mask = make_mask(*shape[:2]) if make_mask else None
    labels = kep.segment_dask(da.from_array(image, chunks=chunks + (-1,)), sigma, tau, mask=mask)

    assert labels.chunks[:2] == da.from_array(image, chunks=chunks + (-1,)).chunks[:2]
    got = labels.compute(scheduler="sync")
    assert got.dtype == numpy.uint32
    numpy.testing.assert_array_equal(got, kep.segment(image, sigma, tau, mask=mask))


@pytest.mark.parametrize("dtype", [numpy.uint16, numpy.float32, numpy.float64])
def test_dtypes_band_axes_and_mask_forms_give_kep_segments_labels(dtype):
    image = textured((30, 44, 4), dtype)
    mask = blob_mask(30, 44)
    expected = kep.segment(image, 3, 2, mask=mask)
    planar = da.from_array(numpy.moveaxis(image, -1, 0), chunks=(2, 7, 9))
    forms = {
        "bands first, a NumPy mask": kep.segment_dask(planar, 3, 2, channel_axis=0, mask=mask),
        "a dask mask in other chunks": kep.segment_dask(
            da.from_array(image, chunks=(11, 6, 4)), 3, 2, mask=da.from_array(mask, chunks=5)),
        "a masked dask array": kep.segment_dask(
            da.ma.masked_array(da.from_array(image, chunks=(8, 8, 4)),
                               numpy.broadcast_to(~mask[:, :, None], image.shape)), 3, 2),
    }
    for form, labels in forms.items():
        numpy.testing.assert_array_equal(labels.compute(), expected, err_msg=form)
    one_band = image[:, :, 1]
    numpy.testing.assert_array_equal(
        kep.segment_dask(da.from_array(one_band, chunks=7), 3, 2, channel_axis=None).compute(),
        kep.segment(one_band, 3, 2, channel_axis=None))


def unknown_rows(array):
    """array with rows of unknown count, as a boolean selection leaves them."""
    return array[array[:, 0, 0] > -1]


@pytest.mark.parametrize("call, error, words", [
    (lambda: kep.segment_dask(numpy.zeros((4, 4))), TypeError, "dask.array.Array"),
    (lambda: kep.segment_dask(da.zeros((4, 4, 3)), channel_axis=None), ValueError,
     "channel_axis=None"),
    (lambda: kep.segment_dask(da.zeros((4, 4, 3), dtype=complex)), TypeError, "complex"),
    (lambda: kep.segment_dask(da.zeros((4, 4, 3)), mask=numpy.ones((4, 5), bool)), ValueError,
     "mask must have the image's shape"),
    (lambda: kep.segment_dask(da.zeros((4, 4, 3)), sigma=10000), ValueError, "sigma"),
    (lambda: kep.segment_dask(da.zeros((0, 4, 3))), ValueError, "the image is empty"),
    (lambda: kep.segment_dask(da.zeros((4, 4, 3)), threads=0), ValueError, "threads"),
    (lambda: kep.segment_dask(unknown_rows(da.zeros((4, 4, 3)))), ValueError,
     "compute_chunk_sizes"),
])
def test_bad_arguments_are_refused_at_once(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)


def test_images_kep_segment_refuses_fail_on_compute_with_its_message():
    image = textured((20, 24, 3), numpy.float64)
    image[5, 17, 1] = numpy.nan
    with pytest.raises(ValueError) as whole:
        kep.segment(image, 3, 2)
    labels = kep.segment_dask(da.from_array(image, chunks=8), 3, 2)
    with pytest.raises(ValueError) as tiled:
        labels.compute()
    assert str(tiled.value) == str(whole.value)
    nothing_valid = kep.segment_dask(da.from_array(image, chunks=8), 3, 2,
                                     mask=numpy.zeros((20, 24), bool))
    with pytest.raises(ValueError, match="every pixel is masked"):
        nothing_valid.compute()


@pytest.fixture(scope="module")
def local_cluster(tmp_path_factory):
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                       host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                       local_directory=str(tmp_path_factory.mktemp("dask")),
                                       silence_logs=logging.ERROR)
    with cluster, distributed.Client(cluster) as client:
        yield client


def test_a_local_cluster_of_processes_gives_kep_segments_labels(local_cluster):
    image = textured((64, 80, 3))
    mask = blob_mask(64, 80)
    labels = kep.segment_dask(da.from_array(image, chunks=(16, 24, 3)), 4, 3, mask=mask)
    numpy.testing.assert_array_equal(local_cluster.compute(labels).result(timeout=120),
                                     kep.segment(image, 4, 3, mask=mask))


def start(command, log):
    return subprocess.Popen([sys.executable, "-m", *command], stdout=log, stderr=log,
                            start_new_session=True)


def stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


class HandStartedCluster:
    """dask-scheduler and dask-worker processes on 127.0.0.1 at a random
    port, stopped after."""

    def __init__(self, folder, workers):
        self.folder = pathlib.Path(folder)
        self.log = open(self.folder / "cluster.log", "w")
        scheduler_file = self.folder / "scheduler.json"
        self.scheduler = start(["distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                "--port", "0", "--no-dashboard", "--scheduler-file",
                                str(scheduler_file)], self.log)
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() or not scheduler_file.read_text().strip():
            assert time.monotonic() < deadline and self.scheduler.poll() is None, \
                "the scheduler did not start"
            time.sleep(0.05)
        time.sleep(0.2)  # the file is written whole once the scheduler listens
        self.address = json.loads(scheduler_file.read_text())["address"]
        self.workers = [start(["distributed.cli.dask_worker", self.address, "--host",
                               "127.0.0.1", "--nthreads", "1", "--no-dashboard",
                               "--local-directory", str(self.folder / f"w{i}")], self.log)
                        for i in range(workers)]
        self.client = distributed.Client(self.address, timeout=30)
        self.client.wait_for_workers(workers, timeout=60)

    def close(self):
        # The scheduler may be gone already (killed by a test): closing the
        # client then waits for it in vain, which a loaded machine can make
        # outlast any short timeout.
        try:
            self.client.close(timeout=30)
        except (OSError, TimeoutError, asyncio.TimeoutError):
            pass
        for process in self.workers + [self.scheduler]:
            stop(process)
        self.log.close()


@pytest.fixture
def hand_started(tmp_path):
    cluster = HandStartedCluster(tmp_path, workers=2)
    yield cluster
    cluster.close()


def tasks_held(client):
    """How many tasks' results the scheduler holds."""
    return client.run_on_scheduler(
        lambda dask_scheduler: sum(t.state == "memory" for t in dask_scheduler.tasks.values()))


def wait_until_running(client, future, held=40, timeout=60):
    """Waits until the scheduler holds `held` results of the computation,
    which must still be running."""
    deadline = time.monotonic() + timeout
    while tasks_held(client) < held:
        assert time.monotonic() < deadline, "the computation did not start"
        time.sleep(0.02)
    assert not future.done(), "the computation ended before the test could interrupt it"


def slow_labels():
    """A computation of a few seconds on two single-threaded workers."""
    image = textured((192, 256, 3), seed=5)
    return image, kep.segment_dask(da.from_array(image, chunks=(32, 32, 3)), 9, 3)


def test_hand_started_workers_give_kep_segments_labels(hand_started):
    image = textured((48, 64, 3))
    labels = kep.segment_dask(da.from_array(image, chunks=(20, 20, 3)), 3, 2)
    numpy.testing.assert_array_equal(hand_started.client.compute(labels).result(timeout=120),
                                     kep.segment(image, 3, 2))


def test_a_worker_killed_mid_run_changes_no_label(hand_started):
    image, labels = slow_labels()
    client = hand_started.client
    future = client.compute(labels)
    wait_until_running(client, future)
    victim = next(iter(client.run(os.getpid).values()))
    os.kill(victim, signal.SIGKILL)
    numpy.testing.assert_array_equal(future.result(timeout=240), kep.segment(image, 9, 3))
    assert victim not in client.run(os.getpid).values()


def test_a_lost_scheduler_fails_segment_scene_clearly_and_writes_nothing(hand_started, tmp_path):
    source = str(tmp_path / "scene.tif")
    write_raster(source, numpy.moveaxis(textured((256, 320, 3), seed=7), -1, 0))
    out = tmp_path / "out"
    out.mkdir()
    with concurrent.futures.ThreadPoolExecutor(1) as caller:
        call = caller.submit(kep.segment_scene, source, out / "labels.tif", 9, 3,
                             client=hand_started.client, tile=32, timeout=60)
        deadline = time.monotonic() + 60
        while tasks_held(hand_started.client) < 40:
            assert time.monotonic() < deadline and not call.done(), call
            time.sleep(0.02)
        stop(hand_started.scheduler)
        with pytest.raises(ConnectionError) as raised:
            call.result(timeout=90)
    assert "lost the Dask scheduler at " + hand_started.address in str(raised.value)
    assert list(out.iterdir()) == []


def resident_mib(field):
    """This process's resident size (VmRSS) or its peak (VmHWM), MiB."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field)) / 1024


def reset_peak():
    """Makes the peak resident size the present one (a worker inherits its
    starter's); returns it, MiB."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    return resident_mib("VmHWM")


def test_a_workers_peak_stays_within_a_few_tiles_on_a_scene_of_many(tmp_path):
    """The worker's peak grows by what a few tiles in flight take, not by
    the scene: a scene of 96 tiles grows it by less than a third of what the
    scene's samples, gradients, resolutions and labels would hold (about 50
    MiB, whatever the tile; 240 when the worker held them)."""
    small, large = str(tmp_path / "small.tif"), str(tmp_path / "large.tif")
    write_raster(small, numpy.moveaxis(textured((96, 128, 3), seed=1), -1, 0))
    write_raster(large, numpy.moveaxis(textured((2048, 3072, 3), seed=1), -1, 0))
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  local_directory=str(tmp_path / "dask"),
                                  silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        kep.segment_scene(small, tmp_path / "small-labels.tif", client=client, tile=32)
        try:
            before = next(iter(client.run(reset_peak).values()))
        except OSError as e:
            pytest.skip(f"a process's peak resident size cannot be reset here: {e}")
        kep.segment_scene(large, tmp_path / "labels.tif", client=client, tile=256)
        growth = next(iter(client.run(resident_mib, "VmHWM").values())) - before
    held = 2048 * 3072 * (3 * 8 + 8 + 8 + 4) / 2**20
    assert growth < held / 3, f"the worker's peak grew by {growth:.0f} MiB"
    assert labels_file(str(tmp_path / "labels.tif"))[0].shape == (2048, 3072)


INTERRUPTED = """
import sys, kep
kep.segment_scene(sys.argv[1], sys.argv[2], 9, 3, tile=64)
"""


def test_an_interrupted_segment_scene_leaves_no_scratch(tmp_path):
    source = str(tmp_path / "scene.tif")
    write_raster(source, numpy.moveaxis(textured((1024, 1024, 3), seed=2), -1, 0))
    out = tmp_path / "out"
    out.mkdir()
    run = subprocess.Popen([sys.executable, "-c", INTERRUPTED, source, str(out / "labels.tif")],
                           stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not list(out.glob(".kep*/tiles/*.npy")):
        assert time.monotonic() < deadline and run.poll() is None, "the run did not start"
        time.sleep(0.01)
    run.send_signal(signal.SIGINT)
    _, errors = run.communicate(timeout=60)
    assert run.returncode != 0 and b"KeyboardInterrupt" in errors
    assert list(out.iterdir()) == []


def palette_raster(folder):
    """A paletted Byte GeoTIFF of 6 colours (index 7 beyond the palette)."""
    rng = numpy.random.default_rng(4)
    indices = (textured((50, 60), seed=2) // 40).astype(numpy.uint8)
    indices[rng.random((50, 60)) < 0.02] = 7
    path = str(folder / "palette.tif")
    dataset = gdal.GetDriverByName("GTiff").Create(path, 60, 50, 1, gdal.GDT_Byte)
    table = gdal.ColorTable()
    for i in range(6):
        table.SetColorEntry(i, (40 * i, 255 - 30 * i, (70 * i) % 256, 255))
    dataset.GetRasterBand(1).SetColorTable(table)
    dataset.GetRasterBand(1).WriteArray(indices)
    dataset = None
    return path


def gcp_raster(folder):
    """An unrectified scene: three bands placed by ground control points."""
    path = str(folder / "gcps.tif")
    write_raster(path, numpy.moveaxis(textured((40, 50, 3), seed=3), -1, 0))
    dataset = gdal.Open(path, gdal.GA_Update)
    dataset.SetGeoTransform([0, 1, 0, 0, 0, 1])
    gcps = [gdal.GCP(-3.0 + i, 40.0 + j, 0, 50 * i, 40 * j) for i in (0, 1) for j in (0, 1)]
    dataset.SetGCPs(gcps, 'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,'
                          '298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]')
    dataset = None
    return path


def utm_sample(folder):
    """The shipped sample in UTM, inside a border of nodata."""
    path = str(folder / "scene.tif")
    gdal.Translate(path, SAMPLE, outputType=gdal.GDT_UInt16, noData=65535,
                   srcWin=[-16, -16, 352, 272], outputSRS="EPSG:32630",
                   outputBounds=[440000, 4480000, 443520, 4477280])
    return path


def labels_file(path):
    """What a labels raster holds: its labels and everything beside them."""
    dataset = gdal.Open(path)
    band = dataset.GetRasterBand(1)
    return band.ReadAsArray(), {
        "type": gdal.GetDataTypeName(band.DataType), "nodata": band.GetNoDataValue(),
        "description": band.GetDescription(), "metadata": dataset.GetMetadata(),
        "geotransform": dataset.GetGeoTransform(can_return_null=True),
        "projection": dataset.GetProjectionRef(), "gcp_projection": dataset.GetGCPProjection(),
        "gcps": [(g.GCPPixel, g.GCPLine, g.GCPX, g.GCPY) for g in dataset.GetGCPs()],
        "compression": dataset.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE")}


@pytest.mark.parametrize("make, tile", [(utm_sample, 100), (dem_with_nodata, 32),
                                        (bands_with_nodata, 17), (rgba, 24),
                                        (palette_raster, 16), (gcp_raster, 13)])
def test_segment_scene_writes_kep_host_tiled_labels(tmp_path, make, tile):
    source = make(tmp_path)
    subprocess.run([kep._files.kep_host(), "run", source, "--tile", str(tile), "--workdir",
                    str(tmp_path / "host"), "-q", "--sigma", "4", "--tau", "3"],
                   check=True, stdout=subprocess.DEVNULL)
    out = kep.segment_scene(source, tmp_path / "labels.tif", 4, 3, tile=tile)

    assert out == str(tmp_path / "labels.tif")
    labels, facts = labels_file(out)
    host_labels, host_facts = labels_file(str(tmp_path / "host" / "labels.tif"))
    numpy.testing.assert_array_equal(labels, host_labels)
    assert facts == host_facts
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".kep")]


def test_segment_scene_on_a_cluster_writes_the_same_file(tmp_path, local_cluster):
    source = utm_sample(tmp_path)
    here = kep.segment_scene(source, tmp_path / "here.tif", tile=64)
    there = kep.segment_scene(source, tmp_path / "there.tif", tile=64, client=local_cluster)
    assert labels_file(here)[1] == labels_file(there)[1]
    numpy.testing.assert_array_equal(labels_file(here)[0], labels_file(there)[0])


def test_segment_scene_keeps_what_it_did_not_make(tmp_path):
    source = utm_sample(tmp_path)
    existing = tmp_path / "labels.tif"
    existing.write_bytes(b"the user's")
    refusals = [
        (dict(out=existing), FileExistsError, "overwrite=True"),
        (dict(out=source), ValueError, "which the input reads"),
        (dict(out=tmp_path / "missing" / "labels.tif"), FileNotFoundError, "does not exist"),
        (dict(out=tmp_path / "new.tif", polygons=existing), FileExistsError,
         "the polygons .* exist"),
        (dict(out=tmp_path / "new.tif", stats=tmp_path / "new.tif"), ValueError,
         "would overwrite another output"),
        (dict(out=tmp_path / "new.tif", tile=0), ValueError, "tile must be"),
    ]
    for arguments, error, words in refusals:
        with pytest.raises(error, match=words):
            kep.segment_scene(source, **arguments)
    assert existing.read_bytes() == b"the user's"
    assert sorted(os.listdir(tmp_path)) == ["labels.tif", "scene.tif"]
    kep.segment_scene(source, existing, overwrite=True, tile=128)
    assert labels_file(str(existing))[0].shape == (272, 352)


def layer_content(path):
    """A vector layer's CRS, fields and features (id, fields, geometry)."""
    from osgeo import ogr
    dataset = ogr.Open(path)  # kept: the layer lives only as long as it
    layer = dataset.GetLayer(0)
    definition = layer.GetLayerDefn()
    fields = [(definition.GetFieldDefn(i).GetName(), definition.GetFieldDefn(i).GetTypeName())
              for i in range(definition.GetFieldCount())]
    features = [(f.GetFID(), [f.GetField(i) for i in range(f.GetFieldCount())],
                 f.GetGeometryRef().ExportToIsoWkb()) for f in layer]
    srs = layer.GetSpatialRef()
    return srs.ExportToWkt() if srs else None, fields, features


@pytest.mark.parametrize("make, bands", [(utm_sample, None), (bands_with_nodata, [2, 1])])
def test_segment_scene_writes_kep_host_runs_polygons_and_table(tmp_path, make, bands):
    source = make(tmp_path)
    run = [kep._files.kep_host(), "run", source, "--tile", "40", "--workdir",
           str(tmp_path / "host"), "-q", "--sigma", "4", "--tau", "3", "--polygons",
           str(tmp_path / "host.gpkg"), "--stats", str(tmp_path / "host.csv")]
    if bands:
        run += ["--bands", ",".join(map(str, bands))]
    subprocess.run(run, check=True, stdout=subprocess.DEVNULL)
    kep.segment_scene(source, tmp_path / "labels.tif", 4, 3, tile=40, bands=bands,
                      polygons=tmp_path / "scene.gpkg", stats=tmp_path / "scene.csv")

    host = layer_content(str(tmp_path / "host.gpkg"))
    assert len(host[2]) > 3
    assert layer_content(str(tmp_path / "scene.gpkg")) == host
    assert (tmp_path / "scene.csv").read_bytes() == (tmp_path / "host.csv").read_bytes()


def test_segment_scene_names_what_kep_host_could_not_write(tmp_path, monkeypatch):
    source = utm_sample(tmp_path)
    host = tmp_path / "kep-host"
    host.write_text("#!/bin/sh\necho 'kep-host vectors: the disk is full' >&2\nexit 1\n")
    host.chmod(0o755)
    monkeypatch.setenv("KEP_HOST", str(host))
    with pytest.raises(RuntimeError, match="labels .* are written, .*: kep-host vectors: the disk"):
        kep.segment_scene(source, tmp_path / "labels.tif", tile=128,
                          polygons=tmp_path / "regions.gpkg")
    assert labels_file(str(tmp_path / "labels.tif"))[0].shape == (272, 352)
    assert not (tmp_path / "regions.gpkg").exists()


def sequential_mean(values):
    """The mean of values summed one by one in their order (sum() may not be)."""
    total = 0.0
    for v in values:
        total += v
    return total / len(values)


def test_the_global_passes_keep_the_whole_images_order():
    """The band sums in row order over the scene, and the first extreme in
    row order: folded in another order (of chunks, or by a tree), the sum
    keeps ones that row order loses and the least sample's zero has the
    other sign."""
    image = numpy.ones((12, 9, 2))
    image[0, 0, 0] = 1e16  # row order: every 1.0 after it is lost in the sum
    image[:, :, 1] = 5.0
    image[0, 7, 1], image[1, 0, 1] = -0.0, 0.0  # first in row order -0.0, in chunk order +0.0
    valid = numpy.ones((12, 9), bool)
    valid[6:8, 2:5] = False
    samples = da.from_array(image, chunks=(2, 3, 2))
    means, scale = kep._dask._global_passes(samples, da.from_array(valid, chunks=(2, 3)))
    means, (lo, hi) = means.compute(), scale.compute()

    rows = image.reshape(-1, 2)[valid.ravel()]
    assert means.tolist() == [sequential_mean(rows[:, 0]), sequential_mean(rows[:, 1])]
    assert means[0] == 1e16 / len(rows)
    assert (lo, hi) == (0.0, 1e16) and numpy.copysign(1, lo) == -1


EXIT = 1 << 63
SCENE = (8, 6, 1, False)
U64 = numpy.uint64


@pytest.mark.parametrize("call, words", [
    (lambda: kep._kep.tile_labels(SCENE, (0, 0, 2, 2), numpy.full((2, 2), EXIT | 3, U64), None,
                                  numpy.zeros(0, U64), numpy.zeros(0, U64), False),
     "missing from the join"),
    (lambda: kep._kep.join_exits(numpy.array([5, 5], U64), numpy.array([1, 2], U64)),
     "a pixel exits two tiles"),
    (lambda: kep._kep.join_exits(numpy.array([5, 6], U64), numpy.array([EXIT | 6, EXIT | 5], U64)),
     "do not join at roots"),
    (lambda: kep._kep.exit_reaches(SCENE, (0, 0, 2, 2), numpy.array([40], U64),
                                   numpy.zeros((4, 4), U64), 1, 2), "beyond its reach"),
    (lambda: kep._kep.tile_gradients(SCENE, (0, 0, 2, 2), numpy.zeros((1, 2, 2)), None,
                                     (0.0, 1.0), numpy.zeros(1), 1), "must have the shape"),
    (lambda: kep._kep.tile_gradients(SCENE, (7, 0, 2, 2), numpy.zeros((1, 3, 2)), None,
                                     (0.0, 1.0), numpy.zeros(1), 1), "does not lie in the scene"),
    (lambda: kep._kep.band_ranges(SCENE, (0, 0, 8, 1), numpy.zeros((1, 1, 8)),
                                  numpy.ones((1, 8), numpy.uint8), numpy.zeros(1)),
     "takes no validity"),
    (lambda: kep._kep.band_sums((8, 6, 1, True), (2, 0, 6, 1), numpy.zeros((1, 1, 6)),
                                numpy.ones((1, 6), numpy.uint8), numpy.zeros(1),
                                numpy.zeros(1, U64)), "full-width strips"),
])
def test_the_extensions_passes_refuse_what_no_tile_could_give(call, words):
    """Arrays from elsewhere never reach the kernels wrong: a clear refusal."""
    with pytest.raises(ValueError, match=words):
        call()
