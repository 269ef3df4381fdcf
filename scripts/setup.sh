#!/usr/bin/env bash
# Installs what the build needs (Debian packages, only those missing), then
# configures and builds into build/. Sourced or run by the other scripts.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libhwy-dev libgdal-dev gdal-bin zlib1g-dev
          valgrind python3 libcli11-dev nlohmann-json3-dev pybind11-dev python3-dev
          python3-numpy python3-pytest python3-dask python3-distributed python3-gdal help2man bash-completion
          python3-xarray mypy python3-setuptools python3-wheel python3-build python3-venv)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${KEP_BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
fi
cmake --build "$build"
