"""The in-memory pipeline on arrays: samples in, labels out, no file."""

from __future__ import annotations

import dataclasses
import math
import numbers
import sys
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple, Union, overload

import numpy
from numpy.typing import ArrayLike, NDArray

from . import _kep

if TYPE_CHECKING:
    import xarray

_MAX_THREADS = _kep.MAX_THREADS  # as for KEP_THREADS
#: The label of a masked pixel, labels.tif's NoData value (4294967295).
NODATA_LABEL: int = _kep.NODATA_LABEL

#: Where the bands lie: an axis number (scikit-image's convention: -1 for
#: (H, W, bands), 0 for a GDAL or rasterio read), a DataArray's dimension
#: name, or None for one band of shape (H, W).
ChannelAxis = Union[int, str, None]


@dataclasses.dataclass(frozen=True)
class Segmentation:
    """Everything one run of the pipeline gives; each image (H, W) in row order.

    Attributes
    ----------
    labels : numpy.ndarray of uint32
        Each the column-major index ``r + H*c`` of its region's root pixel;
        ``kep.NODATA_LABEL`` on a masked pixel.
    regions : int
        The number of distinct labels over the valid pixels.
    gradient : numpy.ndarray of uint8
        The bytes the plug-in saves as RCMG.pgm.
    boundaries : numpy.ndarray of uint8
        0 on a region boundary, 255 elsewhere (lineasKEP.pgm).
    mean : numpy.ndarray of uint8
        Each region's mean gradient byte (RCMG-cpu.pnm).

    The images are DataArrays when the input was one. The gradient, the
    boundaries and the mean are the plug-in's files, which know no mask.
    """

    labels: Any
    regions: int
    gradient: Any
    boundaries: Any
    mean: Any


def _parameter(name: str, value: Any) -> int:
    """sigma or tau as the plug-in's parameter block holds it: a whole number
    from -999 to 9999 (four characters of decimal text, sign included)."""
    reason = (f"{name} must be a whole number from -999 to 9999 (it is read from a "
              f"4-character field, sign included), not {value!r}")
    if isinstance(value, (bool, numpy.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(reason)
    number = float(value)
    if not (math.isfinite(number) and number == math.floor(number) and -999 <= number <= 9999):
        raise ValueError(reason)
    return int(number)


def _threads(threads: Optional[int]) -> int:
    """0 for None (KEP_THREADS, else every usable CPU), else the count asked for."""
    if threads is None:
        return 0
    reason = f"threads must be None or a whole number from 1 to {_MAX_THREADS}, not {threads!r}"
    if isinstance(threads, (bool, numpy.bool_)) or not isinstance(threads, numbers.Integral):
        raise TypeError(reason)
    if not 1 <= threads <= _MAX_THREADS:
        raise ValueError(reason)
    return int(threads)


def _data_array_type() -> Optional[type]:
    """xarray.DataArray when xarray is imported (a DataArray cannot exist
    otherwise), else None: xarray is never imported here."""
    module = sys.modules.get("xarray")
    return getattr(module, "DataArray", None)


@dataclasses.dataclass(frozen=True)
class _Grid:
    """A DataArray input's spatial dimensions, coordinates and attributes,
    which each image of the result takes."""

    dims: Tuple[Any, ...]
    coords: Dict[Any, Any]
    attrs: Dict[Any, Any]

    # image (H, W) as a DataArray named name on this grid; None stays None.
    def wrap(self, image: Optional[NDArray[Any]], name: str) -> Any:
        if image is None:
            return None
        return _data_array_type()(image, dims=self.dims, coords=self.coords,  # type: ignore[misc]
                                  attrs=self.attrs, name=name)


def _band_dimension(array: Any, channel_axis: ChannelAxis) -> Optional[Any]:
    """A DataArray's band dimension: the one channel_axis names, else `band`,
    else the one at axis channel_axis of a 3-D array; None for a 2-D one."""
    if isinstance(channel_axis, str):
        if channel_axis not in array.dims:
            raise ValueError(f"channel_axis={channel_axis!r} names no dimension of the "
                             f"DataArray, whose dimensions are {array.dims}")
        return channel_axis
    _check_axis_type(channel_axis)
    if channel_axis is None or array.ndim == 2:
        return None
    if "band" in array.dims:
        return "band"
    return array.dims[_axis(channel_axis, array.ndim)]


def _from_data_array(array: Any, channel_axis: ChannelAxis, mask: Any) -> Tuple[Any, Any, _Grid]:
    """A DataArray as (H, W[, bands]) samples with the bands last, its mask in
    the same order, and its grid."""
    band = _band_dimension(array, channel_axis)
    spatial = tuple(d for d in array.dims if d != band)
    if len(spatial) != 2:
        raise ValueError("image must have two spatial dimensions beside its bands (a "
                         "dimension band, or the one channel_axis names), not the dimensions "
                         f"{array.dims}")
    ordered = array.transpose(*spatial, band) if band is not None else array
    coords = {name: c for name, c in array.coords.items() if set(c.dims) <= set(spatial)}
    if isinstance(mask, type(array)):  # a DataArray goes by its dimensions
        mask = mask.transpose(*spatial).data
    return ordered.data, mask, _Grid(spatial, coords, dict(array.attrs))


def _check_axis_type(channel_axis: Any) -> None:
    """Refuses a channel_axis that is no axis number, None or name (TypeError)."""
    if channel_axis is None or isinstance(channel_axis, str):
        return
    if isinstance(channel_axis, (bool, numpy.bool_)) or not isinstance(channel_axis, numbers.Integral):
        raise TypeError("channel_axis must be an axis number, None or (for a DataArray) a "
                        f"dimension name, not {channel_axis!r}")


def _axis(channel_axis: Any, ndim: int) -> int:
    """channel_axis, a whole number, as an axis number from 0 for an array of
    ndim dimensions."""
    if not -ndim <= channel_axis < ndim:
        raise ValueError(f"channel_axis={channel_axis} is no axis of an image of "
                         f"{ndim} dimensions")
    return int(channel_axis) % ndim


def _bands_last(array: NDArray[Any], channel_axis: ChannelAxis) -> NDArray[Any]:
    """The array as (H, W, bands), a view: a 2-D one is one band."""
    _check_axis_type(channel_axis)
    if array.ndim == 2:
        return array[:, :, numpy.newaxis]
    if array.ndim != 3:
        raise ValueError("image must have shape (height, width) or (height, width, bands), "
                         f"the bands at channel_axis, not {array.shape}")
    if channel_axis is None:
        raise ValueError(f"channel_axis=None takes an image of shape (height, width), not "
                         f"{array.shape}: give the axis of its bands (0 for a GDAL or "
                         "rasterio read of shape (bands, height, width))")
    if isinstance(channel_axis, str):
        raise TypeError(f"channel_axis={channel_axis!r} names a dimension, which only an "
                        "xarray DataArray has: give an axis number")
    return numpy.moveaxis(array, _axis(channel_axis, 3), -1)


def _check_mask(mask: Any, shape: Tuple[int, int]) -> None:
    """Refuses a mask (a NumPy or dask array) that is not of booleans or
    integers (TypeError) or not of the image's shape (ValueError)."""
    if mask.dtype.kind not in "biu":
        raise TypeError(f"mask must be a boolean array (True where the pixel is valid) or "
                        f"one of integers (nonzero where valid), not {mask.dtype}")
    if mask.shape != shape:
        raise ValueError(f"mask must have the image's shape {shape} (height, width), "
                         f"not {mask.shape}")


def _validity(mask: Any, masked: Optional[NDArray[numpy.bool_]],
              shape: Tuple[int, int]) -> Optional[NDArray[numpy.uint8]]:
    """The valid pixels as a C-contiguous (H, W) uint8 array (1 valid), from
    mask (nonzero or True where valid) and a masked array's samples masked
    (a pixel with any band masked is masked, as kep-host takes a file's
    bands' masks); None when every pixel is valid."""
    valid = None
    if mask is not None:
        valid = numpy.asarray(mask)
        _check_mask(valid, shape)
        valid = valid != 0
    if masked is not None and masked.any():
        unmasked = ~masked.any(axis=2)
        valid = unmasked if valid is None else valid & unmasked
    if valid is None or valid.all():
        return None
    if not valid.any():
        raise ValueError("every pixel is masked: there is nothing to segment")
    return numpy.ascontiguousarray(valid, dtype=numpy.uint8)


def _planar(array: NDArray[Any], copy: bool = False) -> NDArray[numpy.float64]:
    """The (H, W, bands) samples as the core reads them: a C-contiguous
    float64 array of shape (bands, H, W). Converted and transposed in one
    copy, and not copied at all (unless copy) when the image already is such
    an array (or a view of one, as a (bands, H, W) raster transposed)."""
    if array.dtype.kind not in "iuf":
        raise TypeError(f"image must hold integer or floating-point samples, not {array.dtype}")
    height, width, bands = array.shape
    # Before the copy, which may be far larger than the input (a broadcast array).
    _kep.check_size(width, height, bands)
    planar = array.transpose(2, 0, 1)
    kept = (not copy and planar.dtype == numpy.float64 and planar.flags.c_contiguous and
            planar.flags.aligned)
    # And before the copy, whether the run would fit in memory, as kep-host
    # checks it (the caller's own float64 array is in memory already).
    _kep.check_memory(width, height, bands, not kept)
    return planar if kept else numpy.array(planar, dtype=numpy.float64, order="C")


@dataclasses.dataclass(frozen=True)
class _Prepared:
    """A call's arguments for the extension: the planar samples, the valid
    pixels (None: all), and the grid of a DataArray input (None for arrays)."""

    planar: NDArray[numpy.float64]
    valid: Optional[NDArray[numpy.uint8]]
    grid: Optional[_Grid]

    # A result image as the input came: on its grid, or the array itself.
    def wrap(self, image: Any, name: str) -> Any:
        return self.grid.wrap(image, name) if self.grid else image


def _prepare(image: Any, channel_axis: ChannelAxis, mask: Any) -> _Prepared:
    """The call's samples, validity and (for a DataArray) grid."""
    grid = None
    data_array = _data_array_type()
    if data_array is not None and isinstance(image, data_array):
        image, mask, grid = _from_data_array(image, channel_axis, mask)
        channel_axis = -1
    masked = None
    if numpy.ma.isMaskedArray(image):
        masked = _bands_last(numpy.ma.getmaskarray(image), channel_axis)
    array = _bands_last(numpy.asarray(image), channel_axis)
    valid = _validity(mask, masked, (array.shape[0], array.shape[1]))
    # The masked samples are filled in place: a copy of the caller's.
    return _Prepared(_planar(array, copy=valid is not None), valid, grid)


def _run(image: Any, sigma: Any, tau: Any, channel_axis: ChannelAxis, mask: Any,
         threads: Optional[int], products: bool, min_size: int = 0,
         relabel: bool = False) -> Tuple[_Prepared, Tuple[Any, ...]]:
    """The call prepared, and the extension's (labels, regions, gradient,
    boundaries, mean), the last three None unless products."""
    sigma, tau, threads = _parameter("sigma", sigma), _parameter("tau", tau), _threads(threads)
    prepared = _prepare(image, channel_axis, mask)
    return prepared, _kep.segment(prepared.planar, sigma, tau, threads, products, prepared.valid,
                                  min_size, bool(relabel))


@overload
def segment(image: "xarray.DataArray", sigma: float = ..., tau: float = ...,  # type: ignore[misc]
            threads: Optional[int] = ..., *, channel_axis: ChannelAxis = ...,
            mask: Optional[ArrayLike] = ..., min_size: int = ...,
            relabel: bool = ...) -> "xarray.DataArray": ...


@overload
def segment(image: ArrayLike, sigma: float = ..., tau: float = ..., threads: Optional[int] = ...,
            *, channel_axis: ChannelAxis = ...,
            mask: Optional[ArrayLike] = ..., min_size: int = ...,
            relabel: bool = ...) -> NDArray[numpy.uint32]: ...


def segment(image: Any, sigma: float = 6, tau: float = 2, threads: Optional[int] = None, *,
            channel_axis: ChannelAxis = -1, mask: Optional[ArrayLike] = None, min_size: int = 0,
            relabel: bool = False) -> Any:
    """Segment an image in memory with the plug-in's pipeline.

    The samples are taken as float64, band by band, scaled to 0..1 over all
    samples as the host does; then the colour morphological gradient, quick
    shift and the flattening of its forest give one label per pixel, the
    label the plug-in's run hands a host for the same samples (and kep-host
    writes in labels.tif). No file is written.

    Parameters
    ----------
    image : array_like or xarray.DataArray
        Shape (H, W), or three dimensions with the bands at `channel_axis`:
        (H, W, bands) by default, (bands, H, W) with ``channel_axis=0``, as
        GDAL's ``ReadAsArray()`` and rasterio's ``read()`` give them. Any
        integer or floating-point dtype, in any memory order (C, Fortran, a
        strided or reversed view), or anything ``numpy.asarray`` takes. A
        NumPy masked array is taken with its mask (see `mask`). A DataArray's
        dimension ``band`` is its band axis (or the dimension `channel_axis`
        names) and the result is a DataArray on its other two dimensions.
    sigma, tau : int or float, optional
        Whole numbers from -999 to 9999, the values the plug-in's parameter
        block holds (defaults 6 and 2, the plug-in's).
    threads : int, optional
        Threads for this call, from 1 to 1024. Default: ``KEP_THREADS`` when
        set, else every CPU this process may use (its affinity, capped by a
        cgroup CPU quota), as kep-host runs the plug-in. No setting changes a
        bit of the result; ``KEP_SIMD`` chooses the instruction set.
    channel_axis : int, str or None, optional
        The axis of the bands (default -1, the last); None for an image of
        shape (H, W). An array of shape (H, W) is one band whatever the axis.
    mask : array_like of bool, optional
        Shape (H, W), True (or nonzero, as GDAL's mask bands hold 255) where
        the pixel is valid. Masked samples are set to their band's mean of the
        valid samples before the run, as kep-host sets a file's, and masked
        pixels get the label ``kep.NODATA_LABEL`` (4294967295), labels.tif's
        NoData value. A masked array's masked pixels (any band masked) are
        masked too.
    min_size, relabel : optional
        As kep-host's ``--min-size`` and ``--relabel``, on the image's own
        samples: touching flat regions of the same samples joined, then
        every region of fewer than `min_size` valid pixels merged into its
        neighbour of nearest mean (smallest first, ties to the lower label;
        0 or 1: none), then, with `relabel`, the regions numbered
        1, 2, ... in row-major order of first appearance (masked pixels keep
        ``kep.NODATA_LABEL``).

    Returns
    -------
    labels : numpy.ndarray of uint32, shape (H, W), or xarray.DataArray
        In row order: the label of pixel (r, c) is the column-major index
        ``r + H*c`` of its region's root pixel.

    Raises
    ------
    ValueError
        With the plug-in's message for an image it refuses (empty, too large
        for its 32-bit indices, NaN or infinite samples) or a bad KEP_SIMD or
        KEP_THREADS; for a shape, a channel_axis or a mask that does not fit,
        an image whose every pixel is masked, or sigma, tau or threads out of
        range.
    MemoryError
        Naming the size, for an image whose run would not fit in the memory
        this process may use (checked before the samples are copied, as
        kep-host checks a run), and when memory runs out.
    TypeError
        For a dtype that is not integer or floating point, or an argument of
        the wrong type.

    Notes
    -----
    The GIL is released while the pipeline works, so threads may segment
    other images at once.

    Examples
    --------
    A GeoTIFF read by GDAL, bands first, with its mask:

    >>> from osgeo import gdal                                  # doctest: +SKIP
    >>> dataset = gdal.Open("scene.tif")                        # doctest: +SKIP
    >>> valid = dataset.GetRasterBand(1).GetMaskBand().ReadAsArray()  # doctest: +SKIP
    >>> labels = kep.segment(dataset.ReadAsArray(), sigma=6, tau=2,
    ...                      channel_axis=0, mask=valid)        # doctest: +SKIP

    >>> import numpy, kep
    >>> image = numpy.zeros((4, 5, 3), numpy.uint8)
    >>> kep.segment(image).shape
    (4, 5)
    """
    prepared, (labels, *_) = _run(image, sigma, tau, channel_axis, mask, threads, False,
                                  min_size, relabel)
    return prepared.wrap(labels, "labels")


def segment_full(image: Any, sigma: float = 6, tau: float = 2, threads: Optional[int] = None, *,
                 channel_axis: ChannelAxis = -1,
                 mask: Optional[ArrayLike] = None) -> Segmentation:
    """Segment an image as `segment` does, with the run's other products.

    Parameters
    ----------
    image : array_like or xarray.DataArray
        As for `segment`: (H, W), or the bands at `channel_axis`.
    sigma, tau : int or float, optional
        Whole numbers from -999 to 9999 (defaults 6 and 2).
    threads : int, optional
        Default: ``KEP_THREADS``, else every usable CPU.
    channel_axis : int, str or None, optional
        The axis of the bands (default -1); None for (H, W).
    mask : array_like of bool, optional
        (H, W), True where the pixel is valid, as for `segment`.

    Returns
    -------
    Segmentation
        The labels, the region count over the valid pixels, the gradient
        bytes, the boundary map and the mean image (the plug-in's result
        files, in memory); each image a DataArray when `image` is one.

    Raises
    ------
    ValueError, MemoryError, TypeError
        As `segment` raises them.

    Examples
    --------
    >>> import numpy, kep
    >>> result = kep.segment_full(numpy.zeros((4, 5)))
    >>> result.labels.shape, result.gradient.dtype
    ((4, 5), dtype('uint8'))
    """
    prepared, (labels, regions, grad, boundaries, mean) = _run(
        image, sigma, tau, channel_axis, mask, threads, True)
    return Segmentation(prepared.wrap(labels, "labels"), regions, prepared.wrap(grad, "gradient"),
                        prepared.wrap(boundaries, "boundaries"), prepared.wrap(mean, "mean"))


@overload
def gradient(image: "xarray.DataArray", threads: Optional[int] = ...,  # type: ignore[misc]
             *, channel_axis: ChannelAxis = ...) -> "xarray.DataArray": ...


@overload
def gradient(image: ArrayLike, threads: Optional[int] = ..., *,
             channel_axis: ChannelAxis = ...) -> NDArray[numpy.uint8]: ...


def gradient(image: Any, threads: Optional[int] = None, *, channel_axis: ChannelAxis = -1) -> Any:
    """The robust colour morphological gradient of an image.

    Parameters
    ----------
    image : array_like or xarray.DataArray
        As for `segment`: (H, W), or the bands at `channel_axis`.
    threads : int, optional
        Default: ``KEP_THREADS``, else every usable CPU.
    channel_axis : int, str or None, optional
        The axis of the bands (default -1); None for (H, W).

    Returns
    -------
    gradient : numpy.ndarray of uint8, shape (H, W), or xarray.DataArray
        In row order, the bytes the plug-in saves as RCMG.pgm.

    Raises
    ------
    ValueError, MemoryError, TypeError
        As `segment` raises them.

    Examples
    --------
    >>> import numpy, kep
    >>> kep.gradient(numpy.zeros((3, 4, 5)), channel_axis=0).shape
    (4, 5)
    """
    threads = _threads(threads)
    prepared = _prepare(image, channel_axis, None)
    return prepared.wrap(_kep.gradient(prepared.planar, threads), "gradient")
