"""A raster file segmented by tiles on Dask: each task of the tiled passes
reads with GDAL the part of the raster it needs, the tiles' resolutions
wait in scratch files, and the labels are written as they come as a UInt32
GeoTIFF as `kep-host run --tile` writes labels.tif (the
same labels, georeference, NoData and metadata)."""

from __future__ import annotations

import collections
import concurrent.futures
import dataclasses
import os
import shutil
import subprocess
import tempfile
import threading
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy
from numpy.typing import NDArray

from . import _kep
from ._dask import (Rect, Scene, _folded_passes, _gradient_range, _grown, _join_exits,
                    _tile_gradients, _tile_labels)
from ._memory import NODATA_LABEL, _parameter, _threads

# What kep-host calls a label band.
_LABEL_DESCRIPTION = "region label (column-major index of the region's root)"


@dataclasses.dataclass(frozen=True)
class _BandMask:
    """Where a band's validity comes from: its nodata value compared with its
    samples (float32: compared as float32), and/or a mask band (the number of
    the band whose GDAL mask it is; 0 for none)."""

    nodata: Optional[float] = None
    float32: bool = False
    mask_of: int = 0


@dataclasses.dataclass(frozen=True)
class _ReadPlan:
    """How every worker reads the raster, as kep-host reads it: the GDAL name,
    the source bands (1-based; a palette's channels 1..3), the palette's
    colours ((entries, channels) int16, or None) and each band's mask."""

    name: str
    bands: Tuple[int, ...]
    palette: Optional[NDArray[Any]]
    masks: Tuple[_BandMask, ...]

    @property
    def masked(self) -> bool:
        return any(m.nodata is not None or m.mask_of for m in self.masks)


_open = threading.local()  # each thread's open datasets, by name


def _dataset(name: str) -> Any:
    """The dataset name, open for this thread (a GDAL dataset is not
    shared between threads)."""
    from osgeo import gdal  # type: ignore[import]

    datasets = getattr(_open, "datasets", None)
    if datasets is None:
        datasets = _open.datasets = {}
    if name not in datasets:
        gdal.UseExceptions()
        datasets[name] = gdal.Open(name)
    return datasets[name]


def _is_nodata(samples: NDArray[Any], nodata: float, float32: bool) -> NDArray[numpy.bool_]:
    """Which samples equal the band's nodata value, compared in the band's
    type (NaN matches NaN)."""
    if numpy.isnan(nodata):
        return numpy.asarray(numpy.isnan(samples))
    if float32:
        return numpy.asarray(samples.astype(numpy.float32) == numpy.float32(nodata))
    return numpy.asarray(samples == nodata)


def _read_tile(plan: _ReadPlan, rect: Tuple[int, int, int, int]) -> Tuple[Any, Any]:
    """The samples (rows, columns, bands) float64 of rect and its validity
    (rows, columns) bool, or None when the raster has no mask."""
    from osgeo import gdal

    col, row, width, height = rect
    dataset = _dataset(plan.name)
    if plan.palette is None:
        raw = dataset.ReadAsArray(col, row, width, height, band_list=list(plan.bands),
                                  buf_type=gdal.GDT_Float64).reshape(len(plan.bands), height, width)
        samples = raw
    else:
        # A colour index outside the palette is black, as kep-host reads it.
        indices = dataset.GetRasterBand(1).ReadAsArray(col, row, width, height,
                                                       buf_type=gdal.GDT_Int32)
        entries = len(plan.palette)
        inside = (indices >= 0) & (indices < entries)
        at = numpy.clip(indices, 0, max(entries - 1, 0))
        samples = numpy.stack([numpy.where(inside, plan.palette[at, b - 1] if entries else 0, 0)
                               for b in plan.bands]).astype(numpy.float64)
        raw = numpy.broadcast_to(indices.astype(numpy.float64), samples.shape)
    valid = None
    if plan.masked:
        valid = numpy.ones((height, width), bool)
        for k, mask in enumerate(plan.masks):
            if mask.nodata is not None:
                valid &= ~_is_nodata(raw[k], mask.nodata, mask.float32)
            if mask.mask_of:
                band = dataset.GetRasterBand(mask.mask_of).GetMaskBand()
                valid &= band.ReadAsArray(col, row, width, height) != 0
    dataset.FlushCache()  # GDAL's blocks let go: a worker holds no more than its tile
    return samples.transpose(1, 2, 0), valid


def _plan(name: str, dataset: Any, bands: Optional[Sequence[int]], use_mask: bool) -> _ReadPlan:
    """How kep-host reads dataset: the bands it takes (those named, else all
    but an alpha band that masks the others; a paletted band as its
    colours) and each one's mask (its nodata value, or GDAL's mask band, a
    dataset's mask taken once)."""
    from osgeo import gdal

    count = dataset.RasterCount
    if count == 0:
        raise ValueError(f"{name} has no raster band")
    palette = None
    first = dataset.GetRasterBand(1)
    table = first.GetColorTable() if count == 1 else None
    channels = count
    if table is not None and table.GetPaletteInterpretation() in (gdal.GPI_RGB, gdal.GPI_Gray):
        channels = 3 if table.GetPaletteInterpretation() == gdal.GPI_RGB else 1
        palette = numpy.array([table.GetColorEntry(i)[:channels]
                               for i in range(table.GetCount())], numpy.int16).reshape(-1, channels)
    if bands is None:
        chosen = [b for b in range(1, channels + 1)
                  if not (use_mask and palette is None and count > 1 and
                          dataset.GetRasterBand(b).GetColorInterpretation() == gdal.GCI_AlphaBand
                          and dataset.GetRasterBand(2 if b == 1 else 1).GetMaskFlags()
                          & gdal.GMF_ALPHA)]
    else:
        chosen = [int(b) for b in bands]
        bad = [b for b in chosen if not 1 <= b <= channels]
        if bad:
            raise ValueError(f"cannot use band {bad[0]} of {name}: it has {channels} "
                             f"band{'s' if channels != 1 else ''}")
    masks = []
    dataset_mask_taken = False
    for b in chosen:
        source = 1 if palette is not None else b
        band = dataset.GetRasterBand(source)
        flags = band.GetMaskFlags() if use_mask else gdal.GMF_ALL_VALID
        mask = _BandMask(float32=band.DataType in (gdal.GDT_Float32, gdal.GDT_CFloat32))
        if flags == gdal.GMF_NODATA:
            mask = dataclasses.replace(mask, nodata=band.GetNoDataValue())
        elif not flags & gdal.GMF_ALL_VALID:
            per_dataset = bool(flags & gdal.GMF_PER_DATASET)
            if not per_dataset or not dataset_mask_taken:
                mask = dataclasses.replace(mask, mask_of=source)
            dataset_mask_taken = dataset_mask_taken or per_dataset
        masks.append(mask)
    return _ReadPlan(name, tuple(chosen), palette, tuple(masks))


def _georeference(dataset: Any, out: Any) -> None:
    """Gives out the georeference of dataset, as kep-host gives its labels:
    the geotransform unless it places no pixel (all zero, or a zero or
    infinite determinant), the CRS, the area/point flag, the ground control
    points and their CRS."""
    transform = dataset.GetGeoTransform(can_return_null=True)
    if transform is not None:
        determinant = transform[1] * transform[5] - transform[2] * transform[4]
        if numpy.isfinite(determinant) and determinant != 0:
            out.SetGeoTransform(transform)
    if dataset.GetProjectionRef():
        out.SetProjection(dataset.GetProjectionRef())
    area_or_point = dataset.GetMetadataItem("AREA_OR_POINT")
    if area_or_point:
        out.SetMetadataItem("AREA_OR_POINT", area_or_point)
    if dataset.GetGCPCount():
        out.SetGCPs(dataset.GetGCPs(), dataset.GetGCPProjection())


def _simd_name() -> str:
    """The instruction set this process's kernels take (a worker's, as a task)."""
    return str(_kep.simd_name())


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _check_output(out: str, dataset: Any, overwrite: bool, what: str = "the labels") -> None:
    """Refuses an output (what names it) that is a file GDAL reads for the
    input, that exists (unless overwrite) or is no file, or whose folder
    does not exist."""
    for source in dataset.GetFileList() or []:
        if _same_file(out, source):
            raise ValueError(f"{what} {out} would overwrite {source}, which the input reads")
    folder = os.path.dirname(out)
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"cannot write {what} {out}: the folder {folder} does not "
                                "exist")
    if os.path.lexists(out):
        if not overwrite:
            raise FileExistsError(f"{what} {out} exist: give overwrite=True to replace them")
        if os.path.isdir(out) and not os.path.islink(out):
            raise IsADirectoryError(f"cannot write {what} {out}: it is a directory")


def _scheduler_lost(client: Any, error: BaseException) -> Optional[str]:
    """Why a computation on client failed when its scheduler went away, or None."""
    if client is None or client.status == "running":
        return None
    address = getattr(client.scheduler, "address", None) or "its address"
    return (f"lost the Dask scheduler at {address} while the tiles were labelled "
            f"({type(error).__name__}: {error})")


# The tasks that read the raster themselves: nothing bulkier than a tile's
# labels goes from one task to another. Each tile's forest keeps its
# resolutions in a file of the scratch folder, which the exits' reaches and
# the labels read back.

def _read_pass(function: Any, plan: _ReadPlan, scene: Scene, rect: Rect, read: Rect,
               *rest: Any) -> Any:
    """function(scene, rect, samples, valid, *rest) on the samples and
    validity of the rectangle read, read from the raster here."""
    samples, valid = _read_tile(plan, read)
    return function(scene, rect, samples, valid, *rest)


def _gradient_extremes(scene: Scene, tile: Rect, samples: NDArray[Any], valid: Optional[NDArray[Any]],
                       scale: Tuple[float, float], means: NDArray[Any],
                       threads: int) -> Tuple[Any, ...]:
    """The extremes of the tile's gradients, the gradients let go."""
    return _tile_gradients(scene, tile, samples, valid, scale, means, threads)[1]


def _tile_file(folder: str, col: int, row: int) -> str:
    return os.path.join(folder, f"{row}-{col}.npy")


def _store(folder: str, tile: Rect, resolutions: NDArray[Any]) -> None:
    """Writes a tile's resolutions to the scratch folder, under a name of
    this thread's until complete (a task run twice writes the same bits)."""
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"a Dask worker cannot see the scratch folder {folder} beside the "
                                "labels: the labels' folder must be one every worker shares")
    path = _tile_file(folder, tile[0], tile[1])
    part = f"{path}.{os.getpid()}-{threading.get_ident()}.part"
    with open(part, "wb") as file:
        numpy.save(file, resolutions)
    os.replace(part, path)


def _stored(folder: str, rect: Rect, side: int, scene: Scene) -> NDArray[Any]:
    """The resolutions over rect, from the stored tiles of side `side` that
    it overlaps."""
    col, row, width, height = rect
    out = numpy.empty((height, width), numpy.uint64)
    for r0 in range(row - row % side, row + height, side):
        for c0 in range(col - col % side, col + width, side):
            tile = numpy.load(_tile_file(folder, c0, r0), mmap_mode="r")
            r1, c1 = min(r0 + side, scene[1], row + height), min(c0 + side, scene[0], col + width)
            ra, ca = max(r0, row), max(c0, col)
            out[ra - row:r1 - row, ca - col:c1 - col] = tile[ra - r0:r1 - r0, ca - c0:c1 - c0]
    return out


def _stored_forest(plan: _ReadPlan, scene: Scene, tile: Rect, scale: Tuple[float, float],
                   means: NDArray[Any], span: Tuple[float, float], sigma: int, tau: int,
                   threads: int, folder: str) -> Tuple[Any, Any]:
    """A tile's forest from the gradients of its halo, computed again here
    from the samples read: its resolutions stored, its exits (pixels,
    parents) returned."""
    around = _grown(tile, _kep.tiled_halos(scene, sigma, tau)[0], scene)
    gradients = _read_pass(_tile_gradients, plan, scene, around, _grown(around, 1, scene), scale,
                           means, threads)[0]
    resolutions, pixels, parents = _kep.tile_forest(scene, tile, gradients, span, sigma, tau,
                                                    threads)
    del gradients
    _store(folder, tile, resolutions)
    return pixels, parents


def _stored_reaches(scene: Scene, tile: Rect, side: int, folder: str, parents: NDArray[Any],
                    sigma: int, tau: int, *stored: Any) -> NDArray[Any]:
    """A tile's exits' reaches, from the stored resolutions around it (stored:
    the forests of the tiles there, whose results are not needed)."""
    around = _grown(tile, _kep.tiled_halos(scene, sigma, tau)[1], scene)
    return _kep.exit_reaches(scene, tile, parents, _stored(folder, around, side, scene), sigma,
                             tau)


def _stored_labels(plan: _ReadPlan, scene: Scene, tile: Rect, side: int, folder: str,
                   joined: Tuple[NDArray[Any], NDArray[Any]]) -> NDArray[Any]:
    """A tile's labels from its stored resolutions and its validity, read here."""
    valid = _read_tile(plan, tile)[1] if plan.masked else None
    return _tile_labels(scene, tile, _stored(folder, tile, side, scene), valid, joined, False)


def _strips(scene: Scene, tile: int) -> List[Rect]:
    """Full-width strips of about tile * tile pixels, or 2^20 for small
    tiles (at least a row), top to bottom."""
    width, height = scene[0], scene[1]
    rows = min(max(1, max(tile * tile, 1 << 20) // width), height)
    return [(0, r, width, min(rows, height - r)) for r in range(0, height, rows)]


def _tiles(scene: Scene, side: int) -> List[List[Rect]]:
    """The tiles of side `side` covering the scene, row by row."""
    width, height = scene[0], scene[1]
    return [[(c, r, min(side, width - c), min(side, height - r)) for c in range(0, width, side)]
            for r in range(0, height, side)]


def _overlapped(rect: Rect, side: int) -> List[Tuple[int, int]]:
    """The (row, column) of each tile of the grid that rect overlaps."""
    col, row, width, height = rect
    return [(i, j) for i in range(row // side, (row + height - 1) // side + 1)
            for j in range(col // side, (col + width - 1) // side + 1)]


def _joined_exits(plan: _ReadPlan, scene: Scene, side: int, sigma: int, tau: int, threads: int,
                  folder: str) -> Any:
    """Passes 1 to 5 as a graph (delayed): every tile's exits joined, each
    tile's resolutions left in folder."""
    from dask.delayed import delayed

    task = delayed(pure=True)

    def on_strip(function: Any, strip: Rect, *rest: Any) -> Any:
        return task(_read_pass)(function, plan, scene, strip, strip, *rest)

    means, scale = _folded_passes(scene, _strips(scene, side), on_strip)
    tiles = _tiles(scene, side)
    span = task(_gradient_range)([
        task(_read_pass)(_gradient_extremes, plan, scene, tile, _grown(tile, 1, scene), scale,
                         means, threads) for row in tiles for tile in row])
    forests = [[task(_stored_forest, nout=2)(plan, scene, tile, scale, means, span, sigma, tau,
                                             threads, folder) for tile in row] for row in tiles]
    reach = _kep.tiled_halos(scene, sigma, tau)[1]
    reaches = [task(_stored_reaches)(
        scene, tile, side, folder, forest[1], sigma, tau,
        *[forests[i][j][0] for i, j in _overlapped(_grown(tile, reach, scene), side)])
        for row, forest_row in zip(tiles, forests) for tile, forest in zip(row, forest_row)]
    return task(_join_exits)([f[0] for row in forests for f in row], reaches)


class _Tasks:
    """Runs tasks on a client's cluster, else on threads here."""

    def __init__(self, client: Any) -> None:
        self.client = client
        self.pool = None if client else concurrent.futures.ThreadPoolExecutor(_usable_cpus())
        self.running: List[Any] = []

    def threads(self) -> int:
        """How many tasks run at once."""
        if self.client is None:
            return _usable_cpus()
        return max(1, int(sum(self.client.nthreads().values())))

    def compute(self, graph: Any, timeout: Optional[float]) -> Any:
        """The value of a delayed graph: a future of the cluster's, held
        there, or the value."""
        if self.client is None:
            return graph.compute(scheduler="threads")
        future = self.client.compute(graph)
        self.running.append(future)
        future.result(timeout=timeout)
        return future

    def submit(self, function: Any, *args: Any) -> Any:
        if self.pool is not None:
            return self.pool.submit(function, *args)
        return self.client.submit(function, *args, pure=False)

    def close(self) -> None:
        """Cancels what still runs, so that no task is left writing."""
        if self.pool is not None:
            self.pool.shutdown(wait=True, cancel_futures=True)
        elif self.running and self.client.status == "running":
            self.client.cancel(self.running)
        self.running = []


def _usable_cpus() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def _write_rows(out: Any, tiles: List[List[Rect]], label: Any, tasks: _Tasks,
                timeout: Optional[float]) -> None:
    """Writes each row of tiles' labels (label(tile): a future of them) to
    out's band in row order, as they come, with twice as many tiles
    labelled ahead as run at once; the finished strips of the file leave
    GDAL's cache as they are written."""
    window: Any = collections.deque()
    ahead = 2 * tasks.threads()
    parts: List[NDArray[Any]] = []
    band = out.GetRasterBand(1)
    strip = band.GetBlockSize()[1]

    def write_next() -> None:
        row, future = window.popleft()
        parts.append(future.result(timeout=timeout))
        if len(parts) == len(tiles[row]):
            band.WriteArray(numpy.hstack(parts), 0, tiles[row][0][1])
            parts.clear()
            if (tiles[row][0][1] + tiles[row][0][3]) % strip == 0:
                out.FlushCache()

    for row, tile in ((r, t) for r, row_tiles in enumerate(tiles) for t in row_tiles):
        future = label(tile)
        tasks.running = [f for _, f in window] + [future]  # what close() cancels
        window.append((row, future))
        if len(window) > ahead:
            write_next()
    while window:
        write_next()


def _write_labels(path: str, plan: _ReadPlan, scene: Scene, side: int, sigma: int, tau: int,
                  threads: int, dataset: Any, metadata: Dict[str, str], tasks: _Tasks,
                  timeout: Optional[float]) -> None:
    """Writes the labels to the GeoTIFF path, row of tiles by row of tiles,
    the tiles' resolutions kept in a scratch folder beside it meanwhile."""
    from osgeo import gdal

    folder = os.path.join(os.path.dirname(path), "tiles")
    os.mkdir(folder)
    joined = tasks.compute(_joined_exits(plan, scene, side, sigma, tau, threads, folder), timeout)
    driver = gdal.GetDriverByName("GTiff")
    out = driver.Create(path, scene[0], scene[1], 1, gdal.GDT_UInt32,
                        ["COMPRESS=LZW", "BIGTIFF=IF_SAFER", "NUM_THREADS=ALL_CPUS"])
    _georeference(dataset, out)
    for key, value in metadata.items():
        out.SetMetadataItem(key, value)
    band = out.GetRasterBand(1)
    band.SetNoDataValue(NODATA_LABEL)
    band.SetDescription(_LABEL_DESCRIPTION)
    _write_rows(out, _tiles(scene, side),
                lambda tile: tasks.submit(_stored_labels, plan, scene, tile, side, folder, joined),
                tasks, timeout)
    out.FlushCache()
    out = None


def segment_scene(path: Any, out: Any, sigma: float = 6, tau: float = 2, *, client: Any = None,
                  tile: int = 512, threads: Optional[int] = None,
                  bands: Optional[Sequence[int]] = None, no_mask: bool = False,
                  overwrite: bool = False, timeout: Optional[float] = None,
                  polygons: Any = None, stats: Any = None) -> str:
    """Segment a raster file by tiles on a Dask cluster and write its labels
    as a GeoTIFF, the labels.tif `kep-host run --tile` writes for it.

    Each worker reads its tiles from the file with GDAL, masked as kep-host
    masks them (nodata value, alpha band, mask band; a paletted band as its
    colours), in each task of the tiled passes that needs them: a worker
    holds about a tile and its halo per thread, whatever the scene, and
    the labels are bit for bit those of a whole run. Each tile's
    resolutions wait in a file of a private folder beside `out` for the
    tasks that read them back; the labels come to this process a few tiles
    at a time and go to `out` as one UInt32 band in row order, LZW, NoData
    4294967295 on masked pixels, with the input's geotransform and CRS (or
    ground control points) and the metadata KEP_SIGMA, KEP_TAU,
    KEP_PLUGIN_VERSION and KEP_SIMD. The file is written under a temporary
    name in that folder and moved into place once complete; the folder is
    removed however the call ends.

    Parameters
    ----------
    path : str or os.PathLike
        A raster GDAL reads, which the workers must see under the same name
        (a shared filesystem); made absolute here.
    out : str or os.PathLike
        The labels GeoTIFF. Its folder must exist, and on a cluster be
        one every worker shares (it holds the scratch files); an existing
        file is replaced only with `overwrite`.
    sigma, tau : int or float, optional
        Whole numbers from -999 to 9999 (defaults 6 and 2).
    client : dask.distributed.Client, optional
        The cluster; default: Dask's threads in this process.
    tile : int, optional
        The side of a tile in pixels (default 512).
    threads : int, optional
        Threads for each task's kernels (default 1).
    bands : sequence of int, optional
        The bands to use, 1-based, as kep-host's ``--bands`` (default: all
        but an alpha band that masks the others).
    no_mask : bool, optional
        Segment every pixel, as kep-host's ``--no-mask``.
    overwrite : bool, optional
        Replace an existing `out`.
    timeout : float, optional
        Seconds to wait for the passes up to the join of the tiles' exits,
        then for each tile's labels, from the cluster.
    polygons, stats : str or os.PathLike, optional
        The regions' polygons (GeoPackage, or the format of the extension)
        and their table (CSV), made from the labels once written by
        ``kep-host vectors``: the files ``kep-host run --polygons --stats``
        writes for the same labels. An existing file is replaced only with
        `overwrite`.

    Returns
    -------
    str
        The absolute path of the labels written.

    Raises
    ------
    ValueError, TypeError
        As `kep.segment_dask` raises them, and for a raster the passes
        refuse (every pixel masked, samples that are not finite) or an
        output that is one of the input's files.
    FileExistsError
        For an existing `out`, `polygons` or `stats` without `overwrite`.
    FileNotFoundError
        For a missing folder of `out`, or one a worker cannot see.
    ConnectionError
        When the cluster's scheduler is lost during the run.
    RuntimeError
        When kep-host fails to write the polygons or the table (its
        message; the labels stay written).

    Examples
    --------
    >>> from dask.distributed import Client                          # doctest: +SKIP
    >>> kep.segment_scene("/shared/scene.tif", "/shared/labels.tif", tau=4,
    ...                   client=Client("tcp://scheduler:8786"))     # doctest: +SKIP
    '/shared/labels.tif'
    """
    from osgeo import gdal

    sigma, tau = _parameter("sigma", sigma), _parameter("tau", tau)
    if isinstance(tile, bool) or not isinstance(tile, int) or tile < 1:
        raise ValueError(f"tile must be a whole number of pixels from 1 up, not {tile!r}")
    name = os.path.abspath(os.fspath(path)) if os.path.exists(os.fspath(path)) else os.fspath(path)
    target: str = os.path.abspath(os.fspath(out))
    gdal.UseExceptions()
    dataset = gdal.Open(name)
    width, height = dataset.RasterXSize, dataset.RasterYSize
    if width * height >= 2**32 - 1:
        raise ValueError(f"{name} has {width * height} pixels: UInt32 labels take fewer than "
                         "4294967295")
    _check_output(target, dataset, overwrite)
    vectors = {option: os.path.abspath(os.fspath(file))
               for option, file in (("--polygons", polygons), ("--stats", stats)) if file is not None}
    for option, file in vectors.items():
        what = "the " + option[2:]
        _check_output(file, dataset, overwrite, what)
        if file == target or list(vectors.values()).count(file) > 1:
            raise ValueError(f"{what} {file} would overwrite another output")
    plan = _plan(name, dataset, bands, not no_mask)
    threads = 1 if threads is None else _threads(threads)
    scene: Scene = (width, height, len(plan.bands), plan.masked)
    _kep.tiled_check(scene, min(tile, width), min(tile, height),
                     _kep.tiled_halos(scene, sigma, tau)[0])
    simd = client.submit(_simd_name, pure=False).result() if client else _simd_name()
    metadata = {"KEP_SIGMA": str(sigma), "KEP_TAU": str(tau),
                "KEP_PLUGIN_VERSION": _kep.__version__, "KEP_SIMD": simd}
    private = tempfile.mkdtemp(prefix=".kep", dir=os.path.dirname(target))
    tasks = _Tasks(client)
    try:
        temporary = os.path.join(private, os.path.basename(target))
        try:
            _write_labels(temporary, plan, scene, tile, sigma, tau, threads, dataset, metadata,
                          tasks, timeout)
        except (concurrent.futures.CancelledError, OSError, TimeoutError) as e:
            lost = _scheduler_lost(client, e)
            if lost:
                raise ConnectionError(lost) from e
            raise
        if os.path.lexists(target) and not overwrite:
            raise FileExistsError(f"the labels {target} appeared during the run: left as they are")
        os.replace(temporary, target)
    finally:
        tasks.close()
        _remove(private)
    if vectors:
        _write_vectors(target, name, bands, no_mask, vectors)
    return target


def _remove(folder: str) -> None:
    """Removes the private folder, again if a task's late write left it."""
    for _ in range(5):
        shutil.rmtree(folder, ignore_errors=True)
        if not os.path.lexists(folder):
            return
        time.sleep(0.2)


def _write_vectors(labels: str, image: str, bands: Optional[Sequence[int]], no_mask: bool,
                   outputs: Dict[str, str]) -> None:
    """Writes the polygons and table of labels, made from image read as the
    labels were, with `kep-host vectors`. Raises RuntimeError with its
    message when it fails."""
    from ._files import kep_host

    args = [kep_host(), "vectors", labels, "--image", image, "-q"]
    if bands is not None:
        args += ["--bands", ",".join(str(int(b)) for b in bands)]
    if no_mask:
        args.append("--no-mask")
    for option, file in outputs.items():
        args += [option, file]
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        message = done.stderr.decode(errors="replace").strip().splitlines()
        raise RuntimeError(f"the labels {labels} are written, but not their polygons and "
                           f"table: {message[-1] if message else 'kep-host vectors failed'}")
