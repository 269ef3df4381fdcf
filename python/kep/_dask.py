"""The tiled pipeline as a Dask graph: a dask.array of samples in, a lazy
dask.array of labels out, equal bit for bit to kep.segment on the computed
array. Each pass of the core's tiled pipeline is a task per tile (or per
strip of rows) of the extension's; Dask schedules them, on threads or on a
cluster's workers.

The tiles are the samples' chunks. In graph order:

1. with a mask, the band sums of the valid samples, folded strip by strip
   top to bottom (a chain of tasks: a sum's order is its value), then the
   band means;
2. each strip's band extremes of the filled samples, folded in strip order;
3. each tile's gradients from the tile and a one-pixel halo, and their
   extremes, folded in tile order;
4. each tile's forest from the gradients of the tile and its halo (the
   density window plus the link's reach);
5. each tile's exits' parents' resolutions, from the tile grown by a link's
   reach, then one task that joins every tile's exits;
6. each tile's labels.
"""

from __future__ import annotations

from typing import Any, List, Optional, Sequence, Tuple

import numpy
from numpy.typing import NDArray

from . import _kep
from ._memory import ChannelAxis, _axis, _check_axis_type, _check_mask, _parameter, _threads

# A scene (width, height, bands, masked) and a rectangle (col, row, width,
# height), as the extension's passes take them.
Scene = Tuple[int, int, int, bool]
Rect = Tuple[int, int, int, int]


def _grown(rect: Rect, halo: int, scene: Scene) -> Rect:
    """rect grown by halo pixels on every side, clipped to the scene."""
    col, row, width, height = rect
    c0, r0 = max(col - halo, 0), max(row - halo, 0)
    c1, r1 = min(col + width + halo, scene[0]), min(row + height + halo, scene[1])
    return (c0, r0, c1 - c0, r1 - r0)


def _window(array: Any, rect: Rect) -> Any:
    """The part of a dask array (rows, columns, ...) over rect."""
    col, row, width, height = rect
    return array[row:row + height, col:col + width]


def _planar(samples: NDArray[Any]) -> NDArray[numpy.float64]:
    """(rows, columns, bands) samples as the passes take them: float64,
    (bands, rows, columns), converted as kep.segment converts them."""
    return numpy.ascontiguousarray(numpy.asarray(samples).transpose(2, 0, 1), dtype=numpy.float64)


def _validity(valid: Optional[NDArray[Any]]) -> Optional[NDArray[numpy.uint8]]:
    return None if valid is None else numpy.ascontiguousarray(valid, dtype=numpy.uint8)


# The tasks: module functions, so that a worker elsewhere finds them.

def _add_band_sums(scene: Scene, strip: Rect, samples: NDArray[Any], valid: NDArray[Any],
                   carry: Optional[Tuple[Any, Any, int]]) -> Tuple[Any, Any, int]:
    """The band sums (sums, counts, valid pixels) of the strips above, with
    this strip's added."""
    if carry is None:
        carry = (numpy.zeros(scene[2]), numpy.zeros(scene[2], numpy.uint64), 0)
    sums, counts, pixels = carry
    validity = numpy.ascontiguousarray(valid, dtype=numpy.uint8)
    sums, counts = _kep.band_sums(scene, strip, _planar(samples), validity, sums, counts)
    return sums, counts, pixels + int(numpy.count_nonzero(validity))


def _band_means(carry: Tuple[Any, Any, int]) -> NDArray[Any]:
    sums, counts, pixels = carry
    if pixels == 0:
        raise ValueError("every pixel is masked: there is nothing to segment")
    return _kep.band_means(sums, counts)


def _band_ranges(scene: Scene, strip: Rect, samples: NDArray[Any],
                 valid: Optional[NDArray[Any]], means: NDArray[Any]) -> NDArray[Any]:
    return _kep.band_ranges(scene, strip, _planar(samples), _validity(valid), means)


def _scene_range(ranges: List[NDArray[Any]]) -> Tuple[float, float]:
    return _kep.scene_range(ranges)


def _tile_gradients(scene: Scene, tile: Rect, samples: NDArray[Any],
                    valid: Optional[NDArray[Any]], scale: Tuple[float, float],
                    means: NDArray[Any], threads: int) -> Tuple[NDArray[Any], Tuple[Any, ...]]:
    return _kep.tile_gradients(scene, tile, _planar(samples), _validity(valid), scale, means,
                               threads)


def _gradient_range(parts: List[Tuple[float, float, int]]) -> Tuple[float, float]:
    return _kep.gradient_range(parts)


def _tile_forest(scene: Scene, tile: Rect, gradients: NDArray[Any], span: Tuple[float, float],
                 sigma: int, tau: int, threads: int) -> Tuple[Any, Any, Any]:
    return _kep.tile_forest(scene, tile, gradients, span, sigma, tau, threads)


def _exit_reaches(scene: Scene, tile: Rect, parents: NDArray[Any], resolutions: NDArray[Any],
                  sigma: int, tau: int) -> NDArray[Any]:
    return _kep.exit_reaches(scene, tile, parents, resolutions, sigma, tau)


def _join_exits(pixels: List[NDArray[Any]],
                reaches: List[NDArray[Any]]) -> Tuple[NDArray[Any], NDArray[Any]]:
    empty = numpy.zeros(0, numpy.uint64)
    return _kep.join_exits(numpy.concatenate([empty, *pixels]),
                           numpy.concatenate([empty, *reaches]))


def _tile_labels(scene: Scene, tile: Rect, resolutions: NDArray[Any],
                 valid: Optional[NDArray[Any]], joined: Tuple[NDArray[Any], NDArray[Any]],
                 wide: bool) -> NDArray[Any]:
    return _kep.tile_labels(scene, tile, resolutions, _validity(valid), joined[0], joined[1],
                            wide)


def _dask_array(value: Any, name: str) -> Any:
    from dask.array.core import Array

    if not isinstance(value, Array):
        raise TypeError(f"{name} must be a dask.array.Array (kep.segment takes NumPy arrays), "
                        f"not {type(value).__name__}")
    return value


def _samples_and_validity(array: Any, channel_axis: ChannelAxis, mask: Any) -> Tuple[Any, Any]:
    """The samples as a dask array (H, W, bands) with the bands in one chunk,
    and the validity as a dask bool array (H, W) on the samples' spatial
    chunks, or None: as kep.segment reads its image and mask, a masked
    array's masked samples (any band) masking their pixels too."""
    import dask.array.ma as dask_ma
    from dask.array.core import Array, from_array

    array = _dask_array(array, "array")
    _check_axis_type(channel_axis)
    masked = None
    if isinstance(array._meta, numpy.ma.MaskedArray):
        masked, array = dask_ma.getmaskarray(array), dask_ma.getdata(array)
    if array.ndim == 2:
        array, masked = array[:, :, None], None if masked is None else masked[:, :, None]
    elif array.ndim != 3:
        raise ValueError("array must have shape (height, width) or (height, width, bands), the "
                         f"bands at channel_axis, not {array.shape}")
    elif channel_axis is None:
        raise ValueError(f"channel_axis=None takes an array of shape (height, width), not "
                         f"{array.shape}: give the axis of its bands")
    elif isinstance(channel_axis, str):
        raise TypeError(f"channel_axis={channel_axis!r} names a dimension, which only an "
                        "xarray DataArray has: give an axis number")
    else:
        axis = _axis(channel_axis, 3)
        bands_last = [a for a in range(3) if a != axis] + [axis]
        array = array.transpose(bands_last)
        masked = None if masked is None else masked.transpose(bands_last)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"array must hold integer or floating-point samples, not {array.dtype}")
    if any(numpy.isnan(n) for n in array.shape):
        raise ValueError(f"array has chunks of unknown size (shape {array.shape}): call its "
                         "compute_chunk_sizes() first")
    array = array.rechunk({2: -1})
    spatial = array.chunks[:2]
    valid = None
    if mask is not None:
        valid = mask if isinstance(mask, Array) else from_array(numpy.asarray(mask))
        _check_mask(valid, array.shape[:2])
        valid = valid != 0
    if masked is not None:
        unmasked = ~masked.any(axis=2)
        valid = unmasked if valid is None else valid & unmasked
    if valid is not None:
        valid = valid.rechunk(spatial)
    return array, valid


def _bounds(chunks: Sequence[int]) -> List[Tuple[int, int]]:
    """(start, size) of each chunk along an axis."""
    starts = numpy.cumsum((0,) + tuple(chunks[:-1]))
    return [(int(s), int(n)) for s, n in zip(starts, chunks)]


def _from_tiles(tiles: List[List[Any]], rects: List[List[Rect]], dtype: Any) -> Any:
    """One dask array from a grid of delayed tiles."""
    from dask.array.core import block, from_delayed

    return block([[from_delayed(t, shape=(r[3], r[2]), dtype=dtype)
                      for t, r in zip(row, rect_row)] for row, rect_row in zip(tiles, rects)])


def _part(data: Any, rect: Rect) -> Any:
    """data's part over rect, or None for None."""
    return None if data is None else _window(data, rect)


def _global_passes(samples: Any, valid: Any) -> Tuple[Any, Any]:
    """Passes 1 and 2 over the strips of chunk rows: the band means (delayed;
    zeros without a mask) and the samples' extremes (delayed)."""
    from dask.delayed import delayed

    height, width, bands = (int(n) for n in samples.shape)
    scene: Scene = (width, height, bands, valid is not None)
    task = delayed(pure=True)

    def on_strip(function: Any, strip: Rect, *rest: Any) -> Any:
        return task(function)(scene, strip, _window(samples, strip), _part(valid, strip), *rest)

    return _folded_passes(scene, [(0, r, width, h) for r, h in _bounds(samples.chunks[0])],
                          on_strip)


def _folded_passes(scene: Scene, strips: List[Rect], on_strip: Any) -> Tuple[Any, Any]:
    """Passes 1 and 2 over full-width strips, top to bottom: the band means
    (delayed; zeros without a mask) and the samples' extremes (delayed).
    on_strip(function, strip, *rest) is the task function(scene, strip,
    samples, valid, *rest) on the strip's samples and validity."""
    from dask.delayed import delayed

    task = delayed(pure=True)
    means: Any = numpy.zeros(scene[2])
    if scene[3]:
        carry = None
        for strip in strips:  # top to bottom: the sums' order is their value
            carry = on_strip(_add_band_sums, strip, carry)
        means = task(_band_means)(carry)
    scale = task(_scene_range)([on_strip(_band_ranges, strip, means) for strip in strips])
    return means, scale


def segment_dask(array: Any, sigma: float = 6, tau: float = 2, threads: Optional[int] = None, *,
                 channel_axis: ChannelAxis = -1, mask: Any = None) -> Any:
    """Segment a dask array by tiles: a lazy dask array of the labels that
    `kep.segment` gives for the computed array, bit for bit.

    Nothing is computed here: the result is a graph of the tiled pipeline's
    passes, a task per tile (the array's chunks) or per strip of chunk rows,
    which Dask runs on its threads or a cluster's workers (``compute()``,
    ``client.compute``, ``to_zarr``, ...). A tile needs only its neighbours
    within the density window and the link's reach; the few global values
    (band means, sample and gradient extremes, the join of the regions that
    cross tiles) are tasks of their own, folded in the order that gives the
    whole image's bits.

    Parameters
    ----------
    array : dask.array.Array
        Shape (H, W), or three dimensions with the bands at `channel_axis`
        (default -1, the last; 0 for (bands, H, W)), of any integer or
        floating-point dtype. Its spatial chunks are the tiles: any sizes,
        down to one pixel. A masked dask array (``dask.array.ma``) brings its
        mask, as a NumPy masked array does for `kep.segment`.
    sigma, tau : int or float, optional
        Whole numbers from -999 to 9999 (defaults 6 and 2).
    threads : int, optional
        Threads for each task's kernels, from 1 to 1024 (default 1: Dask runs
        tasks side by side). No setting changes a bit.
    channel_axis : int or None, optional
        The axis of the bands; None for an array of shape (H, W).
    mask : array_like or dask.array.Array of bool, optional
        (H, W), True (or nonzero) where the pixel is valid, as for
        `kep.segment`: masked samples take their band's mean of the valid
        samples and masked pixels the label ``kep.NODATA_LABEL``.

    Returns
    -------
    labels : dask.array.Array of uint32, shape (H, W)
        Chunked as the array's tiles: the label of pixel (r, c) is the
        column-major index ``r + H*c`` of its region's root. A scene of
        2^32 - 1 pixels or more has uint64 labels, NoData 2^64 - 1.

    Raises
    ------
    TypeError, ValueError
        At once for arguments `kep.segment` refuses and for tiles whose
        halos the kernels cannot take; when computed, with kep.segment's
        message, for an image it refuses (samples that are not finite, every
        pixel masked).

    Examples
    --------
    >>> import dask.array as da, kep
    >>> image = da.zeros((40, 60, 3), chunks=(16, 16, 3))
    >>> kep.segment_dask(image, sigma=3, tau=2).compute().shape
    (40, 60)
    """
    from dask.delayed import delayed

    sigma, tau = _parameter("sigma", sigma), _parameter("tau", tau)
    threads = 1 if threads is None else _threads(threads)
    samples, valid = _samples_and_validity(array, channel_axis, mask)
    height, width, bands = (int(n) for n in samples.shape)
    scene: Scene = (width, height, bands, valid is not None)
    halo, reach = _kep.tiled_halos(scene, sigma, tau)
    rows, cols = _bounds(samples.chunks[0]), _bounds(samples.chunks[1])
    _kep.tiled_check(scene, max(samples.chunks[1], default=0), max(samples.chunks[0], default=0),
                     halo)
    task = delayed(pure=True)
    tiles = [[(c, r, w, h) for c, w in cols] for r, h in rows]

    means, scale = _global_passes(samples, valid)

    # 3: the gradients by tiles, with their range.
    gradient_tiles = [[task(_tile_gradients, nout=2)(
        scene, tile, _window(samples, _grown(tile, 1, scene)),
        _part(valid, _grown(tile, 1, scene)), scale, means, threads) for tile in row]
        for row in tiles]
    span = task(_gradient_range)([g[1] for row in gradient_tiles for g in row])
    gradients = _from_tiles([[g[0] for g in row] for row in gradient_tiles], tiles, numpy.float64)

    # 4: each tile's forest.
    forests = [[task(_tile_forest, nout=3)(
        scene, tile, _window(gradients, _grown(tile, halo, scene)), span, sigma, tau, threads)
        for tile in row] for row in tiles]
    resolutions = _from_tiles([[f[0] for f in row] for row in forests], tiles, numpy.uint64)

    # 5: the exits' reaches and their join.
    reaches = [task(_exit_reaches)(scene, tile, forest[2],
                                   _window(resolutions, _grown(tile, reach, scene)), sigma, tau)
               for row, forest_row in zip(tiles, forests) for tile, forest in zip(row, forest_row)]
    joined = task(_join_exits)([f[1] for row in forests for f in row], reaches)

    # 6: the labels.
    wide = width * height >= 2**32 - 1
    labels = [[task(_tile_labels)(scene, tile, forest[0], _part(valid, tile), joined, wide)
               for tile, forest in zip(row, forest_row)] for row, forest_row in zip(tiles, forests)]
    return _from_tiles(labels, tiles, numpy.uint64 if wide else numpy.uint32)
