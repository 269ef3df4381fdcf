"""xarray DataArrays in, DataArrays out: the band dimension found by name,
the spatial coordinates and the attributes kept."""

import numpy
import pytest

import kep

xarray = pytest.importorskip("xarray")


@pytest.fixture(scope="module")
def scene():
    """A (band, y, x) DataArray as rioxarray's open_rasterio gives one: band,
    y and x coordinates, the scalar spatial_ref and the file's attributes."""
    rng = numpy.random.default_rng(11)
    data = (numpy.cumsum(rng.normal(size=(3, 30, 44)), axis=2) * 25 + 400).astype(numpy.uint16)
    return xarray.DataArray(
        data, dims=("band", "y", "x"),
        coords={"band": [1, 2, 3], "y": 4200000 - 30 * numpy.arange(30.0),
                "x": 500000 + 30 * numpy.arange(44.0), "spatial_ref": 0},
        attrs={"units": "DN", "scale_factor": 1.0}, name="reflectance")


def assert_on_the_grid(result, scene, values, name):
    assert isinstance(result, xarray.DataArray)
    assert result.dims == ("y", "x") and result.name == name
    numpy.testing.assert_array_equal(result.values, values)
    for coordinate in ("y", "x", "spatial_ref"):
        xarray.testing.assert_identical(result[coordinate], scene[coordinate])
    assert "band" not in result.coords
    assert result.attrs == scene.attrs


# Each case: the scene as it may come, and the channel_axis that names its bands.
ORDERS = [
    ("band first", lambda s: s, -1),
    ("band last", lambda s: s.transpose("y", "x", "band"), -1),
    ("band in the middle, axis given", lambda s: s.transpose("y", "band", "x"), 0),
    ("another name", lambda s: s.rename(band="channel"), "channel"),
    ("no name, an axis", lambda s: s.rename(band="wavelength").transpose("y", "x", "wavelength"), 2),
]


@pytest.mark.parametrize("name, arrange, axis", ORDERS, ids=[case[0] for case in ORDERS])
def test_a_data_array_gives_the_labels_on_its_grid(scene, name, arrange, axis):
    image = arrange(scene)
    array = scene.values
    assert_on_the_grid(kep.segment(image, tau=3, channel_axis=axis), scene,
                       kep.segment(array, tau=3, channel_axis=0), "labels")
    assert_on_the_grid(kep.gradient(image, channel_axis=axis), scene,
                       kep.gradient(array, channel_axis=0), "gradient")


def test_a_mask_and_the_products_on_the_grid(scene):
    valid = xarray.DataArray(numpy.ones((30, 44), bool), dims=("y", "x"))
    valid[:6, :9] = False
    array = scene.values
    # A DataArray mask in another order goes by its dimensions.
    full = kep.segment_full(scene, mask=valid.transpose("x", "y"))
    expected = kep.segment_full(array, channel_axis=0, mask=valid.values)
    assert_on_the_grid(full.labels, scene, expected.labels, "labels")
    assert (full.labels.values[:6, :9] == kep.NODATA_LABEL).all()
    assert full.regions == expected.regions
    for field in ("gradient", "boundaries", "mean"):
        assert_on_the_grid(getattr(full, field), scene, getattr(expected, field), field)


def test_one_band_and_a_lazy_array(scene):
    grey = scene.isel(band=0, drop=True)
    assert_on_the_grid(kep.segment(grey), scene, kep.segment(scene.values[0]), "labels")
    pytest.importorskip("dask.array")
    assert_on_the_grid(kep.segment(scene.chunk({"y": 10})), scene, kep.segment(scene.values,
                       channel_axis=0), "labels")


@pytest.mark.parametrize("arrange, axis, error, words", [
    (lambda s: s, "bands", ValueError, "channel_axis='bands' names no dimension of the DataArray, "
                                       "whose dimensions are ('band', 'y', 'x')"),
    (lambda s: s, None, ValueError, "image must have two spatial dimensions beside its bands"),
    (lambda s: s.expand_dims("time"), -1, ValueError, "('time', 'band', 'y', 'x')"),
    (lambda s: s.rename(band="b"), 5, ValueError, "channel_axis=5 is no axis"),
])
def test_a_band_dimension_that_does_not_fit_is_refused(scene, arrange, axis, error, words):
    with pytest.raises(error) as raised:
        kep.segment(arrange(scene), channel_axis=axis)
    assert words in str(raised.value)
