#!/usr/bin/env bash
# Builds everything, then segments the shipped sample image with kep-host.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
out="$root/out/sample"
mkdir -p "$out"
"$root/build/kep-host/kep-host" run --workdir "$out" --plugin-files \
  --preview "$out/preview.png" --labels "$out/labels.tif" "$@"
