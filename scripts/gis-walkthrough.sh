#!/usr/bin/env bash
# The README's GIS walk-through: the shipped sample scene made a masked
# three-band GeoTIFF in UTM (10 m pixels, a 16-pixel nodata border), then
# segmented with --min-size, --relabel, COG labels, polygons and statistics.
# Prints the regions, the overview check and the polygon count.
# Usage: gis-walkthrough.sh [DIR [KEP-HOST]]: DIR (default out/gis) must not
# exist yet; KEP-HOST defaults to the build's.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$root/out/gis}
kep_host=${2:-$root/build/kep-host/kep-host}
python=/usr/bin/python3
[[ -x $python ]] || python=python3
if [[ -e $dir ]]; then
  echo "gis-walkthrough.sh: $dir exists; name a new directory" >&2
  exit 2
fi
mkdir -p "$dir"
cd "$dir"

# The scene, UInt16 so that 65535 can be nodata, in a border of it.
gdal_translate -q -ot UInt16 -a_nodata 65535 -srcwin -16 -16 352 272 \
  -a_srs EPSG:32630 -a_ullr 440000 4480000 443520 4477280 "$root/samples/scene.ppm" scene.tif

"$kep_host" run scene.tif --workdir work -q --json --min-size 50 --relabel \
  -of COG -co BLOCKSIZE=128 --labels labels.tif \
  --polygons regions.gpkg --stats regions.csv > run.json

"$python" - <<'PY'
import json
import numpy as np
from osgeo import gdal

print("regions:", json.load(open("run.json"))["regions"])
ds = gdal.Open("labels.tif")
band = ds.GetRasterBand(1)
full = set(np.unique(band.ReadAsArray()).tolist())
levels = [band.GetOverview(i) for i in range(band.GetOverviewCount())]
missing = sum(len(set(np.unique(o.ReadAsArray()).tolist()) - full) for o in levels)
print("overviews:", " ".join(f"{o.XSize}x{o.YSize}" for o in levels) + ",",
      "values not at full resolution:", missing)
PY
ogrinfo -so -al regions.gpkg | sed -n 's/^Feature Count: /polygons: /p'
