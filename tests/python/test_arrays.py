"""Arrays as GDAL, rasterio and NumPy users hold them: the bands at any axis
(channel_axis), and masks (mask=, a masked array) giving kep-host's labels
for the same file bit for bit."""

import json
import os
import subprocess

import numpy
import pytest
from osgeo import gdal

import kep
from conftest import read_raster


@pytest.fixture(scope="module")
def image():
    """A smooth (40, 57, 3) float32 image, bands last."""
    rng = numpy.random.default_rng(7)
    return (numpy.cumsum(rng.normal(size=(40, 57, 3)), axis=1) * 30 + 500).astype(numpy.float32)


# Each case: the image moved so that its bands lie at channel_axis.
AXES = [
    ("bands first, as GDAL and rasterio read", lambda a: a.transpose(2, 0, 1), 0),
    ("bands first, counted from the end", lambda a: a.transpose(2, 0, 1), -3),
    ("bands in the middle", lambda a: a.transpose(0, 2, 1), 1),
    ("bands first, a C-contiguous copy", lambda a: numpy.ascontiguousarray(a.transpose(2, 0, 1)), 0),
    ("bands last, named", lambda a: a, 2),
]


@pytest.mark.parametrize("name, move, axis", AXES, ids=[case[0] for case in AXES])
def test_the_bands_at_channel_axis_give_the_labels_of_bands_last(image, name, move, axis):
    moved = move(image)
    numpy.testing.assert_array_equal(kep.segment(moved, channel_axis=axis), kep.segment(image))
    numpy.testing.assert_array_equal(kep.gradient(moved, channel_axis=axis), kep.gradient(image))
    full = kep.segment_full(moved, 4, 3, channel_axis=axis)
    numpy.testing.assert_array_equal(full.labels, kep.segment(image, 4, 3))


def test_one_band_needs_no_channel_axis(image):
    grey = image[:, :, 0]
    expected = kep.segment(grey[:, :, numpy.newaxis])
    for axis in (None, -1, 0):
        numpy.testing.assert_array_equal(kep.segment(grey, channel_axis=axis), expected)


@pytest.mark.parametrize("shape, axis, error, words", [
    ((3, 4, 5), None, ValueError, "channel_axis=None takes an image of shape (height, width), "
                                  "not (3, 4, 5): give the axis of its bands (0 for a GDAL"),
    ((3, 4, 5), 3, ValueError, "channel_axis=3 is no axis of an image of 3 dimensions"),
    ((3, 4, 5), -4, ValueError, "channel_axis=-4 is no axis"),
    ((3, 4, 5), "band", TypeError, "names a dimension, which only an xarray DataArray has"),
    ((3, 4, 5), 1.0, TypeError, "channel_axis must be an axis number, None or"),
    ((4, 5), True, TypeError, "not True"),
    ((2, 3, 4, 5), 0, ValueError, "the bands at channel_axis, not (2, 3, 4, 5)"),
])
def test_a_channel_axis_that_does_not_fit_is_refused(shape, axis, error, words):
    for call in (kep.segment, kep.gradient, kep.segment_full):
        with pytest.raises(error) as raised:
            call(numpy.zeros(shape), channel_axis=axis)
        assert words in str(raised.value)


def write_raster(path, bands, nodata=None, alpha=None):
    """bands (bands, H, W) as a GeoTIFF of their dtype with a geotransform,
    each band's nodata value nodata, and an alpha band last when given."""
    count, height, width = bands.shape
    kind = {numpy.dtype(numpy.uint16): gdal.GDT_UInt16, numpy.dtype(numpy.float32): gdal.GDT_Float32,
            numpy.dtype(numpy.uint8): gdal.GDT_Byte}[bands.dtype]
    options = ["ALPHA=YES"] if alpha is not None else []
    dataset = gdal.GetDriverByName("GTiff").Create(path, width, height,
                                                   count + (alpha is not None), kind, options)
    dataset.SetGeoTransform([500000, 30, 0, 4200000, 0, -30])
    for b in range(count):
        band = dataset.GetRasterBand(b + 1)
        band.WriteArray(bands[b])
        if nodata is not None:
            band.SetNoDataValue(nodata)
    if alpha is not None:
        dataset.GetRasterBand(count + 1).WriteArray(alpha)
    dataset = None


def dem(rng, height, width):
    """A smooth elevation surface, float32 metres."""
    rows = numpy.cumsum(rng.normal(size=(height, width)), axis=0)
    return (numpy.cumsum(rows, axis=1) * 0.8 + 1200).astype(numpy.float32)


def dem_with_nodata(folder):
    """One Float32 band, nodata -9999 over a corner and a hole."""
    data = dem(numpy.random.default_rng(1), 90, 120)
    data[:25, :30] = -9999
    data[50:60, 70:95] = -9999
    path = str(folder / "dem.tif")
    write_raster(path, data[numpy.newaxis], nodata=-9999)
    return path


def bands_with_nodata(folder):
    """Three UInt16 bands, nodata 0, each band's holes in other pixels."""
    rng = numpy.random.default_rng(2)
    data = numpy.stack([dem(rng, 70, 85) * (k + 1) for k in range(3)]).astype(numpy.uint16)
    data[0, :10, :] = 0
    data[1, 30:40, 20:30] = 0
    data[2, :, 80:] = 0
    path = str(folder / "bands.tif")
    write_raster(path, data, nodata=0)
    return path


def rgba(folder):
    """Byte RGB with an alpha band, transparent in a ring."""
    rng = numpy.random.default_rng(3)
    data = numpy.stack([dem(rng, 64, 64) for _ in range(3)])
    data = numpy.clip((data - data.min()) / numpy.ptp(data) * 255, 0, 255).astype(numpy.uint8)
    r, c = numpy.mgrid[:64, :64]
    alpha = numpy.where(((r - 32) ** 2 + (c - 32) ** 2 > 28 ** 2), 0, 255).astype(numpy.uint8)
    path = str(folder / "rgba.tif")
    write_raster(path, data, alpha=alpha)
    return path


def gdal_read(path):
    """The samples kep-host segments (bands, H, W), as GDAL reads them, and
    the file's mask: a pixel is valid where every band's mask says so (an
    alpha band masks the others and is not segmented)."""
    dataset = gdal.Open(path)
    bands = [dataset.GetRasterBand(b + 1) for b in range(dataset.RasterCount)]
    bands = [b for b in bands if b.GetColorInterpretation() != gdal.GCI_AlphaBand]
    samples = numpy.stack([b.ReadAsArray() for b in bands])
    valid = numpy.all([b.GetMaskBand().ReadAsArray() for b in bands], axis=0)
    return samples, valid


@pytest.mark.parametrize("make", [dem_with_nodata, bands_with_nodata, rgba])
def test_a_gdal_read_with_its_mask_gives_kep_hosts_labels(tmp_path, make):
    path = make(tmp_path)
    workdir = tmp_path / "run"
    done = subprocess.run([kep._files.kep_host(), "run", path, "--workdir", str(workdir),
                           "--json", "--no-preview", "--tau", "3"],
                          check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    summary = json.loads(done.stdout)
    assert summary["mask"] != "none" and summary["valid_pixels"] < summary["width"] * summary["height"]
    expected = read_raster(str(workdir / "labels.tif"))

    samples, valid = gdal_read(path)
    labels = kep.segment(samples, tau=3, channel_axis=0, mask=valid)
    numpy.testing.assert_array_equal(labels, expected)
    assert labels.dtype == numpy.uint32
    assert (labels == kep.NODATA_LABEL).sum() == valid.size - summary["valid_pixels"]
    full = kep.segment_full(samples, tau=3, channel_axis=0, mask=valid.astype(bool))
    numpy.testing.assert_array_equal(full.labels, expected)
    assert full.regions == summary["regions"]
    if make is not rgba:
        # rasterio's read(masked=True): each band masked where it holds nodata.
        dataset = gdal.Open(path)
        masked = numpy.ma.masked_equal(samples, dataset.GetRasterBand(1).GetNoDataValue())
        numpy.testing.assert_array_equal(kep.segment(masked, tau=3, channel_axis=0), expected)


@pytest.mark.parametrize("make", [dem_with_nodata, bands_with_nodata, rgba])
def test_min_size_and_relabel_under_a_mask_give_kep_hosts_labels(tmp_path, make):
    path = make(tmp_path)
    workdir = tmp_path / "run"
    done = subprocess.run([kep._files.kep_host(), "run", path, "--workdir", str(workdir),
                           "--json", "--no-preview", "--tau", "3", "--min-size", "30",
                           "--relabel"],
                          check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    summary = json.loads(done.stdout)
    expected = read_raster(str(workdir / "labels.tif"))

    samples, valid = gdal_read(path)
    labels = kep.segment(samples, tau=3, channel_axis=0, mask=valid, min_size=30, relabel=True)
    numpy.testing.assert_array_equal(labels, expected)
    # Masked pixels keep NoData; the others are numbered 1..regions.
    assert ((labels == kep.NODATA_LABEL) == (valid == 0)).all()
    assert set(numpy.unique(labels[valid != 0])) == set(range(1, summary["regions"] + 1))


def test_masked_samples_are_filled_in_a_copy_not_in_the_callers_array(image):
    planar = numpy.ascontiguousarray(image.transpose(2, 0, 1), dtype=numpy.float64)
    before = planar.copy()
    valid = numpy.ones(image.shape[:2], bool)
    valid[:5, :7] = False
    labels = kep.segment(planar, channel_axis=0, mask=valid)
    numpy.testing.assert_array_equal(planar, before)
    assert (labels[:5, :7] == kep.NODATA_LABEL).all() and (labels[valid] < image.size).all()
    # A mask that masks nothing is no mask: the labels of every pixel.
    numpy.testing.assert_array_equal(kep.segment(planar, channel_axis=0, mask=valid | True),
                                     kep.segment(image))


def test_a_mask_and_a_masked_array_mask_together(image):
    own = numpy.ones(image.shape[:2], bool)
    own[:, :4] = False
    samples = numpy.ma.masked_array(image, mask=False)
    samples[10:12, 20:30, 1] = numpy.ma.masked
    both = own.copy()
    both[10:12, 20:30] = False
    numpy.testing.assert_array_equal(kep.segment(samples, mask=own), kep.segment(image, mask=both))


@pytest.mark.parametrize("mask, error, words", [
    (numpy.ones((40, 56), bool), ValueError, "mask must have the image's shape (40, 57) (height, "
                                              "width), not (40, 56)"),
    (numpy.ones((3, 40, 57), bool), ValueError, "not (3, 40, 57)"),
    (numpy.ones((40, 57)), TypeError, "mask must be a boolean array (True where the pixel is "
                                      "valid) or one of integers (nonzero where valid), not float64"),
    (numpy.zeros((40, 57), bool), ValueError, "every pixel is masked"),
])
def test_a_mask_that_does_not_fit_is_refused(image, mask, error, words):
    for call in (kep.segment, kep.segment_full):
        with pytest.raises(error) as raised:
            call(image, mask=mask)
        assert words in str(raised.value)
    fully = numpy.ma.masked_array(image, mask=True)
    with pytest.raises(ValueError, match="every pixel is masked"):
        kep.segment(fully)
