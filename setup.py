"""The wheel's compiled parts, built by CMake: the extension kep._kep, and
kep-host with the plug-in and the host library, which go inside the package
(kep/bin/kep-host, kep/lib/) where segment_file(s) find them.

The metadata is in pyproject.toml. KEP_CMAKE_BUILD_DIR names a build tree
that is configured and built already (./scripts/setup.sh's build/), which is
then only installed into the wheel; otherwise a fresh Release build is made
under setuptools' build_temp. CMAKE_BUILD_PARALLEL_LEVEL sets its jobs."""

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    """The CMake project's version, the one kep.__version__ reports."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake_lists:
        return re.search(r"project\(kep_quickshift VERSION ([0-9.]+)", cmake_lists.read())[1]


def configure_and_build(build):
    """A Release build of the package, kep-host and the plug-in into build."""
    cmake = shutil.which("cmake") or "cmake"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run([cmake, "-S", ROOT, "-B", build, *generator, "-DCMAKE_BUILD_TYPE=Release",
                    "-DKEP_BUILD_TESTS=OFF", "-DKEP_BUILD_BENCH=OFF", "-DKEP_BUILD_PYTHON=ON",
                    "-DKEP_BUILD_HOST=ON", f"-DPython_EXECUTABLE={sys.executable}"], check=True)
    subprocess.run([cmake, "--build", build], check=True)


def bundle(stage, package):
    """The CMake install in stage as the wheel's package: the Python modules
    and the extension, bin/kep-host and the libraries it loads, the same
    relative paths apart as in the prefix, and _paths.py pointing at them."""
    installed = glob.glob(os.path.join(stage, "**", "kep", "_kep*.so"), recursive=True)
    if not installed:
        raise RuntimeError("the CMake build made no Python module kep._kep (its configure step "
                           "says what is missing: pybind11-dev, python3-dev, python3-numpy)")
    source = os.path.dirname(installed[0])
    shutil.copytree(source, package, dirs_exist_ok=True)
    for pattern in ("bin/kep-host", "lib*/**/libkep_quickshift.so", "lib*/**/libglobal_data.so*"):
        for path in glob.glob(os.path.join(stage, pattern), recursive=True):
            target = os.path.join(package, os.path.relpath(path, stage))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(path, target, follow_symlinks=False)
    with open(os.path.join(package, "_paths.py"), "w", encoding="utf-8") as paths:
        paths.write("# Where kep-host lies relative to this package: inside it, in a wheel.\n"
                    'KEP_HOST_FROM_PACKAGE = "bin/kep-host"\n')


class CMakeBuild(build_ext):
    """build_ext by CMake: builds (or takes KEP_CMAKE_BUILD_DIR), installs
    into a staging prefix and bundles that into the package."""

    def build_extension(self, ext):
        package = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        build = os.environ.get("KEP_CMAKE_BUILD_DIR")
        if not build:
            build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
            configure_and_build(build)
        stage = os.path.abspath(os.path.join(self.build_temp, "stage"))
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run([shutil.which("cmake") or "cmake", "--install", os.path.abspath(build),
                        "--prefix", stage], check=True, stdout=subprocess.DEVNULL)
        bundle(stage, package)


setup(version=project_version(), ext_modules=[Extension("kep._kep", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
