"""Shared fixtures: the shipped sample, rasters through GDAL, and runs of the
build tree's kep-host for reference."""

import os
import subprocess

import numpy
import pytest
from osgeo import gdal, gdal_array

import kep

gdal.UseExceptions()

SAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "samples", "scene.ppm")


def read_raster(path):
    """A raster as numpy: (H, W) for one band, else (H, W, bands). The name
    goes as bytes: GDAL's binding takes a str only when it is UTF-8."""
    data = gdal.Open(os.fsencode(path)).ReadAsArray()
    return data if data.ndim == 2 else data.transpose(1, 2, 0)


def write_geotiff(path, image):
    """image (H, W) or (H, W, bands) as a GeoTIFF of its dtype."""
    image = image if image.ndim == 3 else image[:, :, numpy.newaxis]
    height, width, bands = image.shape
    kind = gdal_array.NumericTypeCodeToGDALTypeCode(image.dtype)
    dataset = gdal.GetDriverByName("GTiff").Create(path, width, height, bands, kind)
    for b in range(bands):
        dataset.GetRasterBand(b + 1).WriteArray(image[:, :, b])
    dataset = None


def run_kep_host(image_path, workdir, *arguments):
    """kep-host run on one file; returns the labels.tif array (row order)."""
    subprocess.run([kep._files.kep_host(), "run", image_path, "--workdir", workdir, "-q",
                    *arguments], check=True, stdout=subprocess.DEVNULL)
    return read_raster(os.path.join(workdir, "labels.tif"))


@pytest.fixture(scope="session")
def sample():
    """The shipped sample as (H, W, 3) uint8."""
    return read_raster(SAMPLE)
