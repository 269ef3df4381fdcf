"""KEP quick shift from Python.

In memory, on NumPy arrays or xarray DataArrays (the plug-in's pipeline, no
file written)::

    import kep
    labels = kep.segment(image, sigma=6, tau=2)   # (H, W) uint32
    labels = kep.segment(dataset.ReadAsArray(), channel_axis=0, mask=valid)
    grad = kep.gradient(image)                    # (H, W) uint8

On files, through kep-host (GDAL reading, masks, labels.tif, polygons)::

    record = kep.segment_file("scene.tif", "out/scene")
    records = kep.segment_files(paths, "out", client=dask_client, progress=True)

By tiles on Dask, the very labels of kep.segment (lazy)::

    labels = kep.segment_dask(dask_array, sigma=6, tau=2)
    kep.segment_scene("scene.tif", "labels.tif", client=dask_client)
"""

from ._kep import __version__
from ._memory import NODATA_LABEL, ChannelAxis, Segmentation, gradient, segment, segment_full
from ._files import FileResult, segment_file, segment_files
from ._dask import segment_dask
from ._scene import segment_scene

__all__ = [
    "__version__",
    "segment",
    "segment_full",
    "gradient",
    "Segmentation",
    "ChannelAxis",
    "NODATA_LABEL",
    "segment_file",
    "segment_files",
    "FileResult",
    "segment_dask",
    "segment_scene",
]
