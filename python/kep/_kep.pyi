# The compiled extension kep._kep (python/kep_module.cpp); the kep package
# prepares its arguments.
from typing import List, Optional, Tuple

import numpy
from numpy.typing import NDArray

__version__: str
MAX_THREADS: int
NODATA_LABEL: int

def segment(
    planar: NDArray[numpy.float64], sigma: float, tau: float, threads: int, products: bool,
    valid: Optional[NDArray[numpy.uint8]] = None, min_size: int = 0, relabel: bool = False,
) -> Tuple[NDArray[numpy.uint32], int, Optional[NDArray[numpy.uint8]],
           Optional[NDArray[numpy.uint8]], Optional[NDArray[numpy.uint8]]]: ...
def gradient(planar: NDArray[numpy.float64], threads: int) -> NDArray[numpy.uint8]: ...
def check_size(width: int, height: int, bands: int) -> None: ...
def check_memory(width: int, height: int, bands: int, copied: bool) -> None: ...
def workdir_names(images: List[bytes]) -> List[bytes]: ...
def batch_policy(jobs: int, images: int) -> Tuple[int, int, int]: ...
