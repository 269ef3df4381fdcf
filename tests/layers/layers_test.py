"""The floors of the build, checked on the sources: every project header a
file includes is resolved to its path in the tree, and each folder may reach
only the folders beneath it (see the README's Architecture).

Usage: layers_test.py ROOT. Exits 1, listing every include that climbs a
floor, when one does."""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cpp", ".c", ".in")
# The include directories the build gives, besides a file's own folder.
INCLUDE_ROOTS = ("src", "src/plugin", "host/global_data", "host/services", "host/loader",
                 "kep-host")
KERNELS = ("src/simd/", "src/image/", "src/gradient/", "src/quickshift/", "src/segmentation/",
           "src/regions/")
CONTRACT = "src/plugin/kep_plugin.h"

# (folders a rule covers, test of an included path, what the rule says).
RULES = [
    (("src/plugin/",),
     lambda to: not to.startswith("host/") or to == "host/global_data/global_data.h",
     "the plug-in reaches the host library through its interface global_data.h alone"),
    (("src/base/", "src/simd/", "src/image/", "src/gradient/", "src/quickshift/",
      "src/segmentation/", "src/regions/", "src/pipeline/", "src/tiled/"),
     lambda to: not to.startswith("host/"), "no part of the core below the plug-in includes the host"),
    (("src/base/",) + KERNELS,
     lambda to: not to.startswith(("src/pipeline/", "src/tiled/", "src/plugin/")),
     "the base and the kernels stand below the pipeline and the plug-in"),
    (("src/pipeline/",), lambda to: not to.startswith("src/tiled/"),
     "the tiled pipeline stands on the whole-image stages, not beneath them"),
    (("src/base/",), lambda to: to.startswith(("src/base/", "src/simd/simd_target")),
     "the base includes only itself and the instruction-set targets"),
    (("host/",), lambda to: to.startswith(("host/", "src/base/")) or to == CONTRACT,
     "the stand-in host stands on the base and the plug-in's contract alone"),
    (("kep-host/",),
     lambda to: to.startswith(("kep-host/", "host/", "src/base/", "src/regions/", "src/tiled/"))
     or to == CONTRACT,
     "kep-host uses the core's base, its region steps, its tiled pipeline and the plug-in's "
     "contract, not its internals"),
]


def resolve(root, source, name):
    """The tree path of the project header name included by source, or None
    for a header from outside the tree."""
    for folder in (os.path.dirname(source),) + INCLUDE_ROOTS:
        path = os.path.normpath(os.path.join(folder, name))
        if os.path.isfile(os.path.join(root, path)):
            return path
    return None


def sources(root):
    for top in ("src", "host", "kep-host"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for file in sorted(files):
                if file.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, file), root)


def violations(root):
    found = []
    for source in sources(root):
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                target = match and resolve(root, source, match.group(1))
                if not target:
                    continue
                for folders, allowed, says in RULES:
                    if source.startswith(folders) and not allowed(target):
                        found.append(f"{source}:{number}: includes {target}: {says}")
    return found


def main():
    found = violations(sys.argv[1])
    for line in found:
        print(line)
    print(f"layers: {len(found)} includes climb a floor" if found else "layers: every floor holds")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
