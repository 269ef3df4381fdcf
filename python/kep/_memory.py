"""The in-memory pipeline on NumPy arrays: samples in, labels out, no file."""

import dataclasses
import math
import numbers

import numpy

from . import _kep

_MAX_THREADS = _kep.MAX_THREADS  # as for KEP_THREADS


@dataclasses.dataclass(frozen=True)
class Segmentation:
    """Everything one run of the pipeline gives; each image (H, W) in row order.

    labels      uint32: each the column-major index r + H*c of its region's root
    regions     the number of regions
    gradient    uint8: the bytes the plug-in saves as RCMG.pgm
    boundaries  uint8: 0 on a region boundary, 255 elsewhere (lineasKEP.pgm)
    mean        uint8: each region's mean gradient byte (RCMG-cpu.pnm)
    """

    labels: numpy.ndarray
    regions: int
    gradient: numpy.ndarray
    boundaries: numpy.ndarray
    mean: numpy.ndarray


def _parameter(name, value):
    """sigma or tau as the plug-in's parameter block holds it: a whole number
    from -999 to 9999 (four characters of decimal text, sign included)."""
    reason = (f"{name} must be a whole number from -999 to 9999 (it is read from a "
              f"4-character field, sign included), not {value!r}")
    if isinstance(value, (bool, numpy.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(reason)
    if not (math.isfinite(value) and value == math.floor(value) and -999 <= value <= 9999):
        raise ValueError(reason)
    return int(value)


def _threads(threads):
    """0 for None (KEP_THREADS decides), else the count asked for."""
    if threads is None:
        return 0
    reason = f"threads must be None or a whole number from 1 to {_MAX_THREADS}, not {threads!r}"
    if isinstance(threads, (bool, numpy.bool_)) or not isinstance(threads, numbers.Integral):
        raise TypeError(reason)
    if not 1 <= threads <= _MAX_THREADS:
        raise ValueError(reason)
    return int(threads)


def _planar(image):
    """The samples as the core reads them: a C-contiguous float64 array of
    shape (bands, H, W). Converted and transposed in one copy, and not copied
    at all when the image already is such an array (or a view of one, as a
    (bands, H, W) raster transposed to (H, W, bands))."""
    masked = numpy.ma.count_masked(image) if numpy.ma.isMaskedArray(image) else 0
    if masked:
        # asarray would drop the mask and segment the fill values under it.
        raise ValueError(
            f"image is a masked array with {masked} masked samples, and every pixel is "
            "segmented: fill them first (kep-host sets each to its band's mean of the valid "
            "samples), or use kep.segment_file, which applies the file's mask")
    array = numpy.asarray(image)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"image must hold integer or floating-point samples, not {array.dtype}")
    if array.ndim == 2:
        array = array[:, :, numpy.newaxis]
    elif array.ndim != 3:
        raise ValueError("image must have shape (height, width) or (height, width, bands), "
                         f"not {array.shape}")
    height, width, bands = array.shape
    # Before the copy, which may be far larger than the input (a broadcast array).
    _kep.check_size(width, height, bands)
    planar = array.transpose(2, 0, 1)
    kept = planar.dtype == numpy.float64 and planar.flags.c_contiguous and planar.flags.aligned
    # And before the copy, whether the run would fit in memory, as kep-host
    # checks it (the caller's own float64 array is in memory already).
    _kep.check_memory(width, height, bands, not kept)
    return planar if kept else numpy.array(planar, dtype=numpy.float64, order="C")


def _run(image, sigma, tau, threads, products, min_size=0, relabel=False):
    return _kep.segment(_planar(image), _parameter("sigma", sigma), _parameter("tau", tau),
                        _threads(threads), products, min_size, bool(relabel))


# The docstrings' shared parts.
_IMAGE = """
    image: an array of shape (H, W) or (H, W, bands) of any integer or
        floating-point dtype, in any memory order (C, Fortran, a strided or
        reversed view), or anything numpy.asarray takes (an object with
        __array__, nested lists). The samples are taken as float64, band by
        band, and scaled to 0..1 over all samples as the host does."""
_PARAMETERS = """
    sigma, tau: whole numbers from -999 to 9999 (an int, or a float with no
        fractional part), the values the plug-in's parameter block holds; each
        is taken exactly as the plug-in's run takes it. Any other value (a
        fraction, a value out of range, NaN) raises ValueError, a non-number
        TypeError."""
_THREADS_AND_ERRORS = """
    threads: None to follow KEP_THREADS (and KEP_SIMD for the instruction
        set) as the plug-in does, or a thread count from 1 to 1024. No
        setting changes a bit of the result.

    Raises ValueError with the plug-in's message for an image it refuses
    (empty, too large for its 32-bit indices, NaN or infinite samples) or a
    bad KEP_SIMD / KEP_THREADS, MemoryError naming the size for an image
    whose run would not fit in the memory this process may use (checked
    before the samples are copied, as kep-host checks a run) and when memory
    runs out, TypeError for a dtype that is not integer or floating point. The GIL is released
    while the pipeline works, so threads may segment other images at once.
"""


def segment(image, sigma=6, tau=2, threads=None, min_size=0, relabel=False):
    return _run(image, sigma, tau, threads, False, min_size, relabel)[0]


segment.__doc__ = """Segments an image in memory with the plug-in's pipeline.

    Returns the labels as a uint32 array of shape (H, W) in row order: the
    label of pixel (r, c) is the column-major index r + H*c of its region's
    root pixel, exactly the label the plug-in's run hands a host for the same
    samples (and labels.tif holds).

    min_size, relabel: as kep-host's --min-size and --relabel, on the
    image's own samples: every region of fewer than min_size pixels merged
    into its neighbour of nearest mean, then, with relabel, the regions
    numbered 1, 2, ... in row-major order of first appearance.
""" + _IMAGE + _PARAMETERS + _THREADS_AND_ERRORS


def segment_full(image, sigma=6, tau=2, threads=None):
    labels, regions, grad, boundaries, mean = _run(image, sigma, tau, threads, True)
    return Segmentation(labels, regions, grad, boundaries, mean)


segment_full.__doc__ = """Segments an image as segment() does and returns a Segmentation:
    the labels, the region count, the gradient bytes, the boundary map and the
    mean image (the plug-in's result files, in memory).
""" + _IMAGE + _PARAMETERS + _THREADS_AND_ERRORS


def gradient(image, threads=None):
    return _kep.gradient(_planar(image), _threads(threads))


gradient.__doc__ = """The robust colour morphological gradient of an image: a uint8
    array of shape (H, W) in row order, the bytes the plug-in saves as RCMG.pgm.
""" + _IMAGE + _THREADS_AND_ERRORS
