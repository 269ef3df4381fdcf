#!/usr/bin/env bash
# bash completion of kep-host: -of and --labels-format complete the raster
# formats GDAL can write, --polygons-format the vector ones.
# Usage: completion_test.sh KEP-HOST.BASH KEP-HOST
set -u
library=/usr/share/bash-completion/bash_completion
if [[ ! -r $library ]]; then
    echo "bash-completion is not installed: skipped"
    exit 77
fi
source "$library"
source "$1"
host=$2
failures=0

# The completions of the last word of a command line, one a line.
completions()
{
    COMP_WORDS=("$host" "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _kep_host
    printf '%s\n' "${COMPREPLY[@]}"
}

# expect offered|absent NAME COMMAND-LINE...
expect()
{
    local what=$1 name=$2
    shift 2
    local got
    got=$(completions "$@")
    if grep -qxF -- "$name" <<<"$got"; then
        [[ $what == offered ]] && return
    else
        [[ $what == absent ]] && return
    fi
    echo "FAIL: '$*' should have $name $what; got: $(tr '\n' ' ' <<<"$got")"
    failures=$((failures + 1))
}

expect offered GTiff run x.tif -of G
expect offered COG run x.tif -of C
expect offered GTiff batch in --out r --labels-format GT
expect absent DERIVED run x.tif -of D  # read-only
expect absent CEOS run x.tif -of C     # read-only
expect absent GTiff run x.tif --sigma G
expect offered auto run x.tif --tile a
expect offered vectors v
expect offered --image vectors labels.tif --ima
expect offered auto vectors labels.tif --threads a
expect absent auto run x.tif --memory a
if command -v ogrinfo >/dev/null; then
    expect offered GPKG run x.tif --polygons p.gpkg --polygons-format G
    expect offered 'ESRI\ Shapefile' run x.tif --polygons p.shp --polygons-format ES
fi
exit $((failures > 0))
