"""KEP quick shift from Python.

In memory, on NumPy arrays (the plug-in's pipeline, no file written)::

    import kep
    labels = kep.segment(image, sigma=6, tau=2)   # (H, W) uint32
    grad = kep.gradient(image)                    # (H, W) uint8

On files, through kep-host (GDAL reading, masks, labels.tif, polygons)::

    record = kep.segment_file("scene.tif", "out/scene")
    records = kep.segment_files(paths, "out", client=dask_client)
"""

from ._kep import __version__
from ._memory import Segmentation, gradient, segment, segment_full
from ._files import FileResult, segment_file, segment_files

__all__ = [
    "__version__",
    "segment",
    "segment_full",
    "gradient",
    "Segmentation",
    "segment_file",
    "segment_files",
    "FileResult",
]
