// Usage lines and help texts of kep-host's commands.
#pragma once

namespace kep_host {

// The usage lines carry no final newline, so whoever prints them adds it; the help texts below end
// with their own.
inline constexpr const char kMainUsage[] =
    "usage: kep-host <command> [options]   (commands: info, run, batch; kep-host --help)";
inline constexpr const char kInfoUsage[] = "usage: kep-host info [--plugin PATH]";
// A short reminder, not the full list: --no-preview and --no-labels, for example, are described
// only in kRunHelp. IMAGE stands in brackets because the shipped sample takes its place.
inline constexpr const char kRunUsage[] =
    "usage: kep-host run [IMAGE] [--sigma N] [--tau N] [--workdir DIR] [--plugin PATH]\n"
    "                    [--preview FILE.png] [--labels FILE.tif] [--bands LIST]\n"
    "                    [--layout pv|bv] [-q]";
// IMAGE and --out stand outside the brackets because batch has no default for either, unlike run.
inline constexpr const char kBatchUsage[] =
    "usage: kep-host batch IMAGE... --out DIR [--jobs N] [--sigma N] [--tau N]\n"
    "                      [--plugin PATH] [--bands LIST] [--layout pv|bv] [-q]";

// The command names here repeat those in kMainUsage, so a new command has to be added in both.
inline constexpr const char kMainHelp[] =
    "usage: kep-host <command> [options]\n"
    "\n"
    "Runs the KEP quick-shift segmentation plug-in (libkep_quickshift.so) on raster\n"
    "images read with GDAL.\n"
    "\n"
    "Commands:\n"
    "  info    show what the plug-in says about itself and its parameters\n"
    "  run     segment one image (the shipped sample when none is given)\n"
    "  batch   segment many images, each in its own working directory\n"
    "\n"
    "kep-host <command> --help describes a command's options; kep-host --version\n"
    "tells the versions of kep-host and GDAL.\n";

// The values themselves come from the loaded plug-in, so this text names only the kinds of facts
// and need not change with them.
inline constexpr const char kInfoHelp[] =
    "usage: kep-host info [--plugin PATH]\n"
    "\n"
    "Loads the plug-in and prints its category code, name, author, version,\n"
    "description and parameters (size and default text), as the plug-in reports them.\n"
    "\n"
    "Options:\n"
    "  --plugin PATH   the plug-in library (default: the one installed or built\n"
    "                  beside kep-host)\n";

// The defaults are plain text here, while parameter_block() asks the plug-in for the real ones; a
// plug-in with other defaults needs this text changed by hand. The four result files are also
// named in run_run_command(), which lists them in its summary. The range from -999 to 9999 is what
// four characters can hold. In the --bands example, 1,2,5-40 selects 38 bands: two single ones and
// 36 from the range.
inline constexpr const char kRunHelp[] =
    "usage: kep-host run [IMAGE] [options]\n"
    "\n"
    "Segments IMAGE (any raster GDAL reads: PNG, JPEG, PNM, TIFF/GeoTIFF, ENVI, ...;\n"
    "default: the shipped sample scene.ppm). The plug-in works in DIR and writes\n"
    "DIR/plugins/output/{RCMG.pgm, segmentacion.txt, lineasKEP.pgm, RCMG-cpu.pnm};\n"
    "kep-host adds a preview PNG and the labels as a GeoTIFF. An ENVI cube may be\n"
    "named by its .hdr header.\n"
    "\n"
    "Options:\n"
    "  --sigma N          density smoothing, a whole number from -999 to 9999\n"
    "                     (default: the plug-in's, 6)\n"
    "  --tau N            linking distance, same range (default: the plug-in's, 2)\n"
    "  --workdir DIR      working directory (default: out/<image name>)\n"
    "  --plugin PATH      the plug-in library (default: the one beside kep-host)\n"
    "  --preview FILE     the input stretched for display (the bands marked red,\n"
    "                     green, blue, else the first three, or one as grey) with\n"
    "                     the region boundaries in red, as PNG\n"
    "                     (default: DIR/preview.png)\n"
    "  --labels FILE      the label of every pixel as a UInt32 GeoTIFF in the\n"
    "                     image's row order, with its georeferencing\n"
    "                     (default: DIR/labels.tif)\n"
    "  --no-preview, --no-labels   skip those files\n"
    "  --bands LIST       bands to use, 1-based, e.g. 1,2,5-40 (default: all; a\n"
    "                     paletted band counts as its colours' red, green, blue)\n"
    "  --layout pv|bv     layout handed to the plug-in: pixel-interleaved or\n"
    "                     band-sequential (default: bv)\n"
    "  -q, --quiet        no plug-in messages; only the summary and errors\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 bad command line.\n";

// Some options differ from their namesakes in run: --out is the parent of the working directories,
// where --workdir is the directory itself, and -q hides the progress bar, where run's -q hides the
// plug-in's messages. One failed image is enough for exit status 1, even though the others are
// still completed. The shared options are described only in kRunHelp, so a change to their meaning
// there holds for batch as well.
inline constexpr const char kBatchHelp[] =
    "usage: kep-host batch IMAGE... --out DIR [options]\n"
    "\n"
    "Segments every IMAGE in its own working directory DIR/<image name>, in separate\n"
    "processes, N at a time. Each run's output goes to DIR/<image name>/kep-host.log.\n"
    "A failed image does not stop the others; a table of results closes the run.\n"
    "\n"
    "Options:\n"
    "  --out DIR          where the working directories go (required)\n"
    "  --jobs N, -j N     runs at the same time (default: one per processor)\n"
    "  --sigma N, --tau N, --plugin PATH, --bands LIST, --layout pv|bv\n"
    "                     as for run, applied to every image\n"
    "  --no-pictures      no preview.png and labels.tif in the working directories\n"
    "  -q, --quiet        no progress bar\n"
    "\n"
    "Exit status: 0 all done, 1 some image failed, 2 bad command line.\n";

}  // namespace kep_host
