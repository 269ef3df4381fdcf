#!/usr/bin/env bash
# The README's GIS walk-through prints what the README says it prints: runs
# scripts/gis-walkthrough.sh in a new directory and compares its output with
# the README's block that starts "regions: ".
# Usage: gis_walkthrough_test.sh README WALKTHROUGH KEP-HOST
set -u
readme=$1 walkthrough=$2 host=$3
python=/usr/bin/python3
[[ -x $python ]] || python=python3
for tool in gdal_translate ogrinfo; do
  if ! command -v "$tool" > /dev/null; then
    echo "$tool is not installed: skipped"
    exit 77
  fi
done
if ! "$python" -c 'import numpy, osgeo.gdal' 2> /dev/null; then
  echo "python3 has no GDAL bindings or numpy: skipped"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

expected=$(awk '/^```/ { if (inside) exit; fence = 1; next }
                fence && /^regions: / { inside = 1 }
                { fence = 0 }
                inside' "$readme")
if [[ -z $expected ]]; then
  echo "the README has no block starting \"regions: \""
  exit 1
fi
actual=$("$walkthrough" "$scratch/gis" "$host") || { echo "the walk-through failed"; exit 1; }
if [[ $actual != "$expected" ]]; then
  echo "the README says:"
  echo "$expected"
  echo "the walk-through prints:"
  echo "$actual"
  exit 1
fi
echo "the walk-through prints what the README says"
