// Command-line parsing of kep-host with CLI11: the commands, their options
// and the help made from them. Each option is declared once, in one line, in
// the function of the command it belongs to; the run options that batch
// shares are declared in add_run_options and passed on to every run of a
// batch as given. Usage errors become UsageError in this program's words.
#include "options.h"

#include <gdal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "batch_summary.h"
#include "failures.h"

namespace kep_host {
namespace {

#ifndef KEP_HOST_VERSION
// The build normally sets this macro, and this fallback keeps the file compiling without it.
// version_text and core_version both read it, so such a build reports "unknown" in both places.
#define KEP_HOST_VERSION "unknown"
#endif

// "--name" of a names list such as "-j,--jobs" (the first long name, else the first).
std::string main_name(const std::string& names) {
  // For "-j,--jobs" the parts are "-j" and "--jobs", and the second is returned whatever the
  // order. Names with no long form give the first part. The result serves both in error messages
  // and as the spelling batch writes for its runs.
  std::vector<std::string> parts;
  std::stringstream list(names);
  std::string part;
  while (std::getline(list, part, ',')) parts.push_back(part);
  for (const std::string& p : parts)
    if (p.rfind("--", 0) == 0) return p;
  return parts.empty() ? names : parts.front();
}

// Declares the options of one command. A value that fails its check throws
// std::invalid_argument with the reason, which becomes the usage error. The
// options declared through a forwarding adder are recorded, so that batch
// can pass them on to its runs exactly as given.
class OptionAdder {
 public:
  // The pointer refers to an option owned by the CLI::App it was declared on, so a record is
  // usable while that App lives. Whether the option was given, and with what values, can be read
  // from it after parsing. flag tells whether it is to be written bare or with a value.
  struct Forwarded {
    const CLI::Option* option;
    std::string name;
    bool flag;
  };

  // Without a forwarded list nothing is recorded. Two adders may work on the same command, one
  // with a list and one without, which is how add_batch separates what its runs receive from what
  // batch keeps to itself.
  OptionAdder(CLI::App& app, std::string command, std::vector<Forwarded>* forwarded = nullptr)
      : app_(app), command_(std::move(command)), forwarded_(forwarded) {}

  // A flag (no value): calls take when given.
  CLI::Option* flag(const std::string& names, const std::string& help, std::function<void()> take) {
    CLI::Option* option = app_.add_flag_callback(names, std::move(take), help);
    // Makes CLI11 refuse "--relabel=false" and the like instead of reading a value into the flag.
    // The refusal arrives as an ArgumentMismatch whose text mentions a flag override, which refuse
    // looks for.
    option->disable_flag_override();
    record(option, names, true);
    return option;
  }
  // target is held by reference and written while parsing, so it must outlive the App. Passing
  // false for value serves the negative flags: --no-mask clears a member that is otherwise left at
  // its default.
  CLI::Option* flag(const std::string& names, const std::string& help, bool& target,
                    bool value = true) {
    return flag(names, help, [&target, value] { target = value; });
  }

  // An option with one value, shown as placeholder in the help; take checks
  // and stores it. Given twice, the last one counts.
  CLI::Option* value(const std::string& names, const std::string& placeholder,
                     const std::string& help, std::function<void(const std::string&)> take) {
    // Copied to a local so that the lambda captures the text and not this adder. The adders are
    // locals of the add_ functions and are gone by the time the parse calls the lambda.
    const std::string command = command_;
    CLI::Option* option = app_.add_option_function<std::string>(
        names,
        [take = std::move(take), command](const std::string& text) {
          try {
            take(text);
          } catch (const std::invalid_argument& e) {
            throw UsageError(command, e.what());
          }
        },
        help);
    // With TakeLast, take sees the final value alone: "--sigma x --sigma 5" stores 5 and the x is
    // never checked. The option still remembers both texts, and forwarded_arguments passes on
    // both, so a run of a batch makes the same choice again.
    option->option_text(placeholder)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    record(option, names, false);
    return option;
  }
  // A value that is a path: any text but the empty one.
  template <typename Target>
  CLI::Option* path(const std::string& names, const std::string& placeholder,
                    const std::string& help, Target& target) {
    // The long name is worked out once at declaration and captured by value, so the message names
    // the option the same way however the user spelled it.
    const std::string name = main_name(names);
    return value(names, placeholder, help, [&target, name](const std::string& text) {
      if (text.empty()) throw std::invalid_argument(name + " needs a non-empty path");
      target = text;
    });
  }
  // An option given any number of times, each value kept in order.
  CLI::Option* list(const std::string& names, const std::string& placeholder,
                    const std::string& help, std::vector<std::string>& target) {
    CLI::Option* option = app_.add_option(names, target, help);
    option->option_text(placeholder)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // A vector option would otherwise go on taking the arguments after its first value. In "-co
    // TILED=YES scene.tif" the image name would be swallowed as a second creation option; with
    // this, each value needs its own option name.
    option->allow_extra_args(false);
    record(option, names, false);
    return option;
  }
  // An option hidden from the help (used between kep-host processes).
  template <typename... Args>
  CLI::Option* hidden(Args&&... args) {
    // An empty group name is what hides an option from CLI11's help. The option still parses, is
    // checked and is recorded for forwarding like any other declared through value.
    return value(std::forward<Args>(args)...)->group("");
  }

 private:
  // Each way of declaring an option ends here, so an option added by a new method of this class
  // must call it too, or batch will accept the option and not hand it to its runs.
  void record(const CLI::Option* option, const std::string& names, bool flag) {
    if (forwarded_) forwarded_->push_back({option, main_name(names), flag});
  }

  CLI::App& app_;
  std::string command_;
  std::vector<Forwarded>* forwarded_;
};

// Just the all-lower and all-upper spellings are taken; "Bv" is refused.
Layout parse_layout(const std::string& text) {
  if (text == "bv" || text == "BV") return Layout::kBV;
  if (text == "pv" || text == "PV") return Layout::kPV;
  throw std::invalid_argument("--layout must be pv or bv, not '" + text + "'");
}

// A whole number from low to high, or the reason it is not one.
unsigned whole_number(const std::string& option, const std::string& text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  // strtol by itself would accept leading blanks and a sign, so the first character must be a
  // digit: " 5", "+5" and "-1" are refused. The test of *end refuses "5x", and errno catches a
  // number too large for long, which strtol would otherwise return as its limit.
  if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || n < low ||
      n > high)
    throw std::invalid_argument(option + " must be a whole number from " + std::to_string(low) +
                                " to " + std::to_string(high) + ", not '" + text + "'");
  // The cast keeps the value because each caller's range starts at 0 or above and ends within
  // unsigned. A range with a negative low would break that, and could not be entered anyway since
  // a sign is refused.
  return static_cast<unsigned>(n);
}

// A number of seconds above 0 (up to 10^7), or the reason it is not one.
double seconds(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const double s = std::strtod(text.c_str(), &end);
  // Written as !(s > 0) so that nan is refused as well, every comparison with nan being false.
  // Infinity falls to the upper bound. The empty text needs its own test, because strtod then
  // stops at the terminating zero and looks as if it had read everything.
  if (text.empty() || *end != '\0' || !(s > 0) || s > 1e7)
    throw std::invalid_argument(option + " must be a number of seconds above 0, not '" + text +
                                "'");
  return s;
}

// --parent-pid, which run and batch take but batch does not pass on: it
// gives each of its runs its own process id instead.
void add_parent_pid(OptionAdder& add, long& parent_pid) {
  // Kept out of add_run_options because everything declared there with batch's recording adder is
  // passed on to the runs.
  add.value("--parent-pid", "PID",
            "end when process PID, which started kep-host, ends (for\n"
            "programs that run kep-host and may be killed outright)",
            [&parent_pid](const std::string& v) {
              parent_pid = whole_number("--parent-pid", v, 1, INT_MAX);
            });
}

// The items of a list such as "1 2 3" or "1,2,3".
std::vector<std::string> list_items(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // Each turn skips a stretch of separators and then takes the text up to the next one, so "1,
  // 2,,3" gives three items and a text of separators gives none. At the last item end is npos:
  // substr then takes the rest, and the next search from npos finds nothing and ends the loop.
  while ((start = text.find_first_not_of(" ,\t", start)) != std::string::npos) {
    const std::size_t end = text.find_first_of(" ,\t", start);
    items.push_back(text.substr(start, end - start));
    start = end;
  }
  return items;
}

// A number (nan and inf included) that is the whole of text, or nullopt.
std::optional<double> number_text(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Trailing text makes the whole item not a number, so "5x" gives nullopt where strtod alone
  // would say 5. A number beyond double's range comes back infinite, not as nullopt; a caller that
  // needs finite values has to test for that, as window_numbers does.
  if (text.empty() || *end != '\0') return std::nullopt;
  return value;
}

// The options that take four numbers, as gdal_translate's do, and what the
// numbers are.
struct WindowOption {
  const char* name;
  const char* values;
};
// The positions matter: pixel_window and add_window_options use entry 0 as --srcwin, ground_window
// and add_window_options use entry 1 as --projwin. join_window_values goes through the whole
// table, so an option added here also has its four numbers joined.
constexpr WindowOption kWindowOptions[] = {{"--srcwin", "XOFF YOFF XSIZE YSIZE"},
                                           {"--projwin", "ULX ULY LRX LRY"}};

// The four finite numbers of a window option's value, or the reason they
// are not.
std::array<double, 4> window_numbers(const WindowOption& option, const std::string& text) {
  const std::vector<std::string> items = list_items(text);
  // Built before the checks because a wrong count of items and an item that is not a finite number
  // give the same message, which shows the whole value and not just the item at fault.
  const std::string reason = std::string(option.name) + " takes four numbers, " + option.values +
                             ", not '" + text + "'";
  if (items.size() != 4) throw std::invalid_argument(reason);
  std::array<double, 4> numbers{};
  for (std::size_t k = 0; k < 4; ++k) {
    const std::optional<double> value = number_text(items[k]);
    if (!value || !std::isfinite(*value)) throw std::invalid_argument(reason);
    numbers[k] = *value;
  }
  return numbers;
}

// --srcwin's value: whole numbers, the size at least 1 pixel each way.
PixelWindow pixel_window(const std::string& text) {
  const std::array<double, 4> n = window_numbers(kWindowOptions[0], text);
  // The offsets may be negative, so "-5 -5 100 100" passes here. The bound of 2^31 on the
  // magnitude takes 2147483647 and refuses 2147483648, and it makes the conversion to long long
  // below exact.
  for (double v : n)
    if (v != std::floor(v) || std::fabs(v) >= 2147483648.0)
      throw std::invalid_argument("--srcwin takes whole numbers of pixels, not '" + text + "'");
  // XSIZE and YSIZE are already known to be whole here, so below 1 means zero or negative: "0 0 0
  // 50" is refused as empty.
  if (n[2] < 1 || n[3] < 1)
    throw std::invalid_argument("--srcwin " + text +
                                " is empty: XSIZE and YSIZE must be 1 pixel or more");
  return {static_cast<long long>(n[0]), static_cast<long long>(n[1]),
          static_cast<long long>(n[2]), static_cast<long long>(n[3])};
}

// --projwin's value.
GroundWindow ground_window(const std::string& text) {
  // The corners are taken as given. Nothing here compares them with each other or with the raster,
  // which is not known while the command line is parsed.
  const std::array<double, 4> n = window_numbers(kWindowOptions[1], text);
  return {n[0], n[1], n[2], n[3]};
}

// args with the four numbers after --srcwin or --projwin joined into one
// value, so that a negative number among them is not taken for an option;
// the four given as one value ("1,2,3,4", as Python's kep.files passes a
// tuple) are taken as they are. Throws UsageError when fewer than four follow.
std::vector<std::string> join_window_values(const std::string& command,
                                            const std::vector<std::string>& args) {
  // Example: "run --srcwin -5 0 100 50 a.tif" becomes "run", "--srcwin", "-5 0 100 50", "a.tif".
  // CLI11 then sees one value after the option, and window_numbers splits it again. The form
  // "--srcwin=..." does not equal the option's name and passes through unchanged.
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    joined.push_back(args[i]);
    // What follows "--" is arguments, not options, so it is copied as it stands, and a file that
    // happens to be named like a window option is not joined with its neighbours.
    if (args[i] == "--") {
      joined.insert(joined.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    for (const WindowOption& option : kWindowOptions) {
      if (args[i] != option.name) continue;
      // This must be tried before four arguments are counted. With "--srcwin 1,2,3,4 a.tif" there
      // are fewer than four arguments left, and with more of them the joining below would swallow
      // unrelated ones.
      if (i + 1 < args.size() && list_items(args[i + 1]).size() == 4) {
        joined.push_back(args[++i]);
        continue;
      }
      // args.size() - i counts the option itself as well, so at least 5 is needed. With 6
      // arguments and the option at index 1 the count is 5 and the four values are at 2 to 5; at
      // index 2 it is 4 and one is lacking. The test also keeps the indexing below within args.
      if (args.size() - i <= 4)
        throw UsageError(command, std::string(option.name) + " needs four numbers: " +
                                      option.values);
      // The four are joined without looking at what they are. Text that is no number is refused
      // later by window_numbers, with a message that shows the joined value.
      joined.push_back(args[i + 1] + " " + args[i + 2] + " " + args[i + 3] + " " + args[i + 4]);
      i += 4;
    }
  }
  return joined;
}

// A tiled run runs no plug-in: refuses --plugin, and keeps the plug-in's
// files only on request.
void refuse_with_tiles(RunOptions& run) {
  // This applies to --tile auto as well, even if that run turns out to fit whole, because the
  // choice is not yet known here. An empty path can only mean that --plugin was not given, since
  // OptionAdder::path refuses an empty one.
  if (run.plugin_path.size())
    throw UsageError("run", "--tile runs the core's tiled pipeline in kep-host, no plug-in: "
                            "--plugin cannot be given with it");
  // Whole-image text and pictures, several bytes a pixel: by tiles, only on request.
  run.plugin_files = run.plugin_files.value_or(false);
}

// Besides checking, this brings the number to its plain form: "008" becomes "8". The text "auto"
// is kept as a word and not resolved to a count here.
std::string thread_count(const std::string& text) {
  if (text == "auto") return text;
  return std::to_string(whole_number("--threads", text, 1, 1024));
}

// The options of a run that batch shares: declared once, parsed alike by
// run and batch, and passed on by batch to each of its runs.
void add_run_options(OptionAdder& add, RunOptions& run) {
  // The checks run here for batch too, so a bad value is refused on batch's own command line
  // before any image is started. An option that is not given leaves its member of run untouched,
  // so the defaults stay with RunOptions.
  add.value("--sigma", "N",
            "density smoothing, a whole number from -999 to 9999\n(default: the plug-in's, 6)",
            [&run](const std::string& v) { run.sigma = check_parameter_value("sigma", v); });
  add.value("--tau", "N", "linking distance, same range (default: the plug-in's, 2)",
            [&run](const std::string& v) { run.tau = check_parameter_value("tau", v); });
  add.value("--min-size", "N",
            "join touching flat areas of the same value, then merge every\n"
            "region of fewer than N pixels into its neighbour of nearest\n"
            "mean, smallest first (default: 0, none)",
            [&run](const std::string& v) {
              run.min_size = whole_number("--min-size", v, 0, INT_MAX);
            });
  add.flag("--relabel", "number the regions 1, 2, ... in raster order (after\n--min-size)",
           run.relabel);
  add.path("--plugin", "PATH", "the plug-in library (default: the one beside kep-host)",
           run.plugin_path);
  add.value("--bands", "LIST",
            "bands to use, 1-based, e.g. 1,2,5-40 (default: all; a\n"
            "paletted band counts as its colours' red, green, blue)",
            [&run](const std::string& v) { run.read.bands = parse_band_list(v); });
  add.value("--layout", "pv|bv",
            "layout handed to the plug-in: pixel-interleaved or\nband-sequential (default: bv)",
            [&run](const std::string& v) { run.read.layout = parse_layout(v); });
  add.value("--threads", "N|auto",
            "threads the plug-in may use (KEP_THREADS; default: auto,\n"
            "the cores this process may use, shared among batch's\n"
            "runs, or KEP_THREADS if set)",
            [&run](const std::string& v) { run.threads = thread_count(v); });
  add.flag("--wait", "wait while another run holds the working directory\n(default: fail at once)",
           run.wait_for_lock);
  add.value("--wait-timeout", "SECONDS",
            "as --wait, but fail after waiting SECONDS",
            [&run](const std::string& v) {
              run.wait_timeout_seconds = seconds("--wait-timeout", v);
            });
  // An alpha band or mask is still described by the file; this clears read.mask so that it is not
  // applied. check_read_options refuses it together with --nodata, which would name masked pixels
  // that are then ignored.
  add.flag("--no-mask",
           "segment every pixel: ignore the input's nodata value, alpha\n"
           "band and mask band (by default masked pixels are set to their\n"
           "band's mean of the valid pixels before the run, and an alpha\n"
           "band is not segmented unless --bands names it)",
           run.read.mask, false);
  add.value("--nodata", "V|\"V...\"",
            "the value of pixels that hold no data: one for every band,\n"
            "or one per band read (a quoted list, e.g. \"0 0 255\"); nan\n"
            "is one. It replaces the file's own nodata values (its mask\n"
            "or alpha band still masks)",
            [&run](const std::string& v) { run.read.nodata = parse_nodata_list(v); });
  add.flag("--allow-network",
           "let GDAL reach the network (/vsicurl/, /vsis3/, URLs); by\n"
           "default the input and what it names must be local files",
           run.read.allow_network);
  add.flag("--allow-vrt-raw",
           "accept VRTs with raw bands (VRTRawRasterBand), which read any\n"
           "file as pixels (refused by default)",
           run.read.allow_vrt_raw);
  // The flags for the network and for raw bands, like this one, can only switch permissions on, so
  // they may be combined in any order with the same result.
  add.flag("--trust-input",
           "both of the above, and what the input names outside its own\n"
           "folder (symbolic links resolved), FIFOs and devices, which are\n"
           "refused by default",
           [&run] { run.read.allow_network = run.read.allow_vrt_raw = run.read.allow_outside = true; });
  // The short form -of is not declared here, as CLI11 takes one letter after a single dash.
  // parse_arguments rewrites -of and -co to these long names before the parse, so renaming either
  // option means changing it there too.
  add.value("--labels-format", "FORMAT",
            "GDAL raster format of the labels, also -of (default: by\n"
            "the extension, GTiff; e.g. COG, with overviews)",
            [&run](const std::string& v) { run.labels_format = v; });
  add.list("--creation-option", "NAME=VALUE",
           "a creation option of the labels' format, also -co\n(may be given more than once)",
           run.labels_options);
  // plugin_files has three states: kept, not kept, and not said. This flag and the next set the
  // first two; the third is left for later code to settle, as refuse_with_tiles does by turning it
  // into not kept.
  add.flag("--plugin-files",
           "keep the plug-in's files in DIR/plugins/output (default:\n"
           "kept unless --preview, --labels, --polygons or --stats\n"
           "names a file, or --tile is given)",
           [&run] { run.plugin_files = true; });
  add.flag("--no-plugin-files", "do not keep the plug-in's files",
           [&run] { run.plugin_files = false; });
  add.hidden("--memory-share", "J", "runs sharing the machine's memory",
             [&run](const std::string& v) {
               run.memory_share = whole_number("--memory-share", v, 1, 1024);
             });
}

void add_info(CLI::App& app, InfoOptions& info) {
  CLI::App* cmd = app.add_subcommand(
      "info",
      "show what the plug-in says about itself and its parameters\n\n"
      "Loads the plug-in and prints its category code, name, author, version,\n"
      "description and parameters (size and default text), as the plug-in reports them.");
  cmd->footer("Exit status: 0 done, 1 failed, 2 bad command line.");
  OptionAdder add(*cmd, "info");
  add.path("--plugin", "PATH",
           "the plug-in library (default: the one installed or built\nbeside kep-host)",
           info.plugin_path);
}

// A command's file argument NAME, refused when empty (what: "the image").
void add_file_argument(CLI::App& cmd, const std::string& name, const std::string& what,
                       const std::string& help, std::string& target) {
  const std::string command = cmd.get_name();
  // A name without dashes makes this a positional argument. If it is left out the callback does
  // not run and target keeps its default, which run leaves to mean the sample and vectors refuses
  // after the parse. An argument given as "" does reach the callback and is refused there.
  cmd.add_option_function<std::string>(
         name,
         [command, what, &target](const std::string& file) {
           if (file.empty()) throw UsageError(command, what + " name is empty");
           target = file;
         },
         help)
      ->option_text(" ");
}

// The part of the raster read, for run and vectors alike.
void add_window_options(OptionAdder& add, ReadOptions& read) {
  // The two window options can be declared together but not given together. Each is checked by
  // itself here, and parse_arguments refuses the pair, as one callback cannot tell whether the
  // other option was given.
  add.value("--srcwin", kWindowOptions[0].values,
            "segment only this window of the raster, in pixels, as\n"
            "gdal_translate -srcwin; one reaching beyond the raster is\n"
            "clipped to it, with a warning",
            [&read](const std::string& v) { read.srcwin = pixel_window(v); });
  add.value("--projwin", kWindowOptions[1].values,
            "segment only this window, its corners in the raster's\n"
            "georeferenced coordinates, rounded to pixels as\n"
            "gdal_translate -projwin rounds them; clipped as --srcwin",
            [&read](const std::string& v) { read.projwin = ground_window(v); });
}

// The regions' polygons and table, for run and vectors alike.
void add_region_outputs(OptionAdder& add, RunOptions& run) {
  add.path("--polygons", "FILE",
           "one (multi)polygon per region with its label, pixel count,\n"
           "area (in CRS units and in m^2) and per band mean and\n"
           "standard deviation of the input (its scale and offset applied)",
           run.polygons_path);
  add.value("--polygons-format", "FORMAT",
            "GDAL vector format of the polygons (default: by the\nextension, GPKG)",
            [&run](const std::string& v) { run.polygons_format = v; });
  add.path("--stats", "FILE",
           "the polygons' table without geometry, as CSV whatever\nthe extension, with its column types in a .csvt beside it",
           run.stats_path);
  add.value("--stats-format", "FORMAT",
            "GDAL vector format of the table instead of CSV (e.g.\nGPKG, XLSX, ODS)",
            [&run](const std::string& v) { run.stats_format = v; });
}

void add_run(CLI::App& app, RunOptions& run) {
  CLI::App* cmd = app.add_subcommand(
      "run",
      "segment one image (the shipped sample when none is given)\n\n"
      "Segments IMAGE (any raster GDAL reads: PNG, JPEG, PNM, TIFF/GeoTIFF, ENVI, ...;\n"
      "default: the shipped sample scene.ppm). The plug-in works in DIR and writes\n"
      "DIR/plugins/output/{RCMG.pgm, segmentacion.txt, lineasKEP.pgm, RCMG-cpu.pnm};\n"
      "kep-host adds a preview PNG and the labels as a GeoTIFF. A run that names an\n"
      "output file (--preview, --labels, --polygons, --stats) keeps the plug-in's\n"
      "files only with --plugin-files. An ENVI cube may be named by its .hdr header.");
  cmd->footer("Exit status: 0 done, 1 failed, 2 bad command line.");
  // This takes a single file. A second image name is left over by CLI11, and refuse_extras turns
  // it into the advice to use batch.
  add_file_argument(*cmd, "IMAGE", "the image", "the image to segment (default: the shipped sample)",
                    run.image);
  OptionAdder add(*cmd, "run");
  add_run_options(add, run);
  add_window_options(add, run.read);
  add.value("--tile", "SIZE|auto",
            "segment by tiles of SIZE x SIZE pixels with the core's tiled\n"
            "pipeline instead of the plug-in: the same labels, preview,\n"
            "polygons and statistics; the plug-in's files only with\n"
            "--plugin-files. auto: whole when the run fits in memory, else\n"
            "by the largest tiles that fit",
            [&run](const std::string& v) {
              // The pair (tile_auto, tile) encodes the request: (false, 0) is no tiling, (true, 0)
              // is auto, and (false, 512) is tiles of 512. A given size starts at 1, so 0 stays
              // free to mean that no size was set.
              run.tile_auto = v == "auto";
              run.tile = run.tile_auto ? 0 : whole_number("--tile", v, 1, 1 << 30);
            });
  add.value("--memory", "SIZE",
            "the memory the run may use, e.g. 2G, 512M or bytes; binary\n"
            "multiples: 2G is 2 GiB, 2147483648 bytes (default: what the\n"
            "machine and this process's limits leave)",
            [&run](const std::string& v) {
              // The size is parsed first, so memory_text is stored only for a value that was
              // accepted. It keeps the user's own spelling, such as "2G", beside the 2147483648
              // bytes it stands for.
              run.memory_bytes = parse_memory_size(v);
              run.memory_text = v;
            });
  add.path("--scratch", "DIR",
           "with --tile, the directory for the tile store's scratch files\n"
           "(16 bytes a pixel, in a private folder removed when the run\n"
           "ends; default: the working directory)",
           run.scratch);
  add.path("--workdir", "DIR", "working directory (default: out/<image name>)", run.workdir);
  add.path("--preview", "FILE",
           "the input stretched for display (the bands marked red,\n"
           "green, blue, else the first three, or one as grey) with\n"
           "the region boundaries in red, as PNG (default: DIR/preview.png)",
           run.preview_path);
  add.path("--labels", "FILE",
           "the label of every pixel as a UInt32 GeoTIFF in the\n"
           "image's row order, with its georeferencing (default: DIR/labels.tif)",
           run.labels_path);
  add_region_outputs(add, run);
  add.flag("--no-preview", "no preview file", run.write_preview, false);
  add.flag("--no-labels", "no labels file", run.write_labels, false);
  add.flag("--json",
           "print the result as one JSON object on standard output (the\n"
           "plug-in's messages go to standard error); printed on failure too",
           run.json);
  add.flag("-q,--quiet", "no plug-in messages, progress or warnings; only the summary\nand errors",
           run.quiet);
  add_parent_pid(add, run.parent_pid);
  add.hidden("--result-file", "FILE", "also write the JSON object to FILE",
             [&run](const std::string& v) { run.result_file = v; });
}

void add_vectors(CLI::App& app, VectorsOptions& vectors) {
  RunOptions& run = vectors.run;
  // vectors borrows RunOptions for the image, the bands and the region outputs. Preview and labels
  // are switched off because this command declares no options that would do it.
  run.write_preview = run.write_labels = false;
  CLI::App* cmd = app.add_subcommand(
      "vectors",
      "the polygons and statistics of a labels raster already written\n\n"
      "Reads LABELS, the labels.tif of kep-host run (or of kep.segment_scene: one\n"
      "UInt32 or UInt64 band with NoData), a strip at a time, and writes its regions'\n"
      "polygons and table as kep-host run --polygons --stats writes them, the\n"
      "statistics from IMAGE read with the bands and window the run read.");
  cmd->footer("Exit status: 0 done, 1 failed, 2 bad command line.");
  add_file_argument(*cmd, "LABELS", "the labels", "the labels raster", vectors.labels);
  OptionAdder add(*cmd, "vectors");
  add.path("--image", "FILE", "the image the labels were made from (default: the shipped\nsample)",
           run.image);
  add.value("--bands", "LIST", "the bands the run used, as run's --bands (default: all)",
            [&run](const std::string& v) { run.read.bands = parse_band_list(v); });
  add_window_options(add, run.read);
  add.flag("--no-mask", "the image read as run's --no-mask reads it", run.read.mask, false);
  add.flag("--trust-input",
           "let the image name what lies outside its folder, the network\n"
           "and raw VRT bands, as run's --trust-input",
           [&run] { run.read.allow_network = run.read.allow_vrt_raw = run.read.allow_outside = true; });
  add_region_outputs(add, run);
  add.value("--threads", "N|auto", "threads for the outputs (default: auto, or KEP_THREADS if\nset)",
            [&run](const std::string& v) { run.threads = thread_count(v); });
  add.flag("--json", "print the files written as one JSON object on standard output",
           run.json);
  add.flag("-q,--quiet", "print nothing but errors", run.quiet);
}

void add_batch(CLI::App& app, BatchOptions& batch, std::vector<OptionAdder::Forwarded>& shared) {
  CLI::App* cmd = app.add_subcommand(
      "batch",
      "segment many images, each in its own working directory\n\n"
      "Segments every IMAGE in its own working directory DIR/<image name>, in separate\n"
      "processes, N at a time; a folder stands for the images in it. Each run's output\n"
      "goes to DIR/<image name>/kep-host.log. A failed image does not stop the others;\n"
      "a table of results closes the run.");
  cmd->footer("Exit status: 0 all done, 1 some image failed, 2 bad command line.");
  // A plain list with no callback, so an empty name is not caught while parsing; parse_arguments
  // looks for one afterwards.
  cmd->add_option("IMAGE", batch.inputs, "images, or folders of images")->option_text(" ");
  // Which adder declares an option decides where it goes: through run_options it is recorded in
  // shared and repeated for each run, through add below it stays with batch. Moving a line from
  // one to the other changes what the runs receive.
  OptionAdder run_options(*cmd, "batch", &shared);
  add_run_options(run_options, batch.run);
  OptionAdder add(*cmd, "batch");
  add.path("--out", "DIR", "where the working directories go (required)", batch.out_dir);
  add.value("-j,--jobs", "N", "runs at the same time (default: one per processor)",
            [&batch](const std::string& v) { batch.jobs = whole_number("--jobs", v, 1, 1024); });
  add.flag("-r,--recursive", "take the images in the folders' subfolders too", batch.recursive);
  add.list("--include", "GLOB",
           "in folders, take only files whose names match GLOB, e.g.\n"
           "'*.tif' (may be given more than once; default: the files\nGDAL recognises)",
           batch.include);
  add.value("--timeout", "SECONDS", "stop a run that takes longer, reported as timed out",
            [&batch](const std::string& v) { batch.timeout_seconds = seconds("--timeout", v); });
  add.value("--summary", "FILE", "write one row per image to FILE, as CSV or JSON by\nits extension",
            [&batch](const std::string& v) {
              // The extension is checked while parsing, so a summary that could not be written in
              // a known format stops the batch before any image is segmented and not after the
              // last.
              if (!summary_format_known(v))
                throw std::invalid_argument("--summary must name a .csv or .json file, not '" +
                                            v + "'");
              batch.summary_path = v;
            });
  add.flag("--no-pictures", "no preview.png and labels.tif in the working directories",
           batch.pictures, false);
  // In batch this is a flag without a value, where run's --polygons takes a file name. The same
  // goes for --stats, which is why the two cannot be declared in add_run_options.
  add.flag("--polygons", "the regions as polygons, polygons.gpkg in each working\ndirectory",
           batch.polygons);
  add.flag("--stats", "the regions' table, stats.csv in each working directory", batch.stats);
  add.flag("-q,--quiet", "no progress bar", batch.quiet);
  add_parent_pid(add, batch.parent_pid);
}

// The help layout: the usage line first, then the description, the options
// and the closing notes.
class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() {
    label("Subcommands", "Commands");
    column_width(24);
  }
  // A command in the list of commands: the first line of its description.
  std::string make_subcommand(const CLI::App* sub) const override {
    std::ostringstream out;
    const std::string& text = sub->get_description();
    // The first line of each command's description therefore has to make sense alone. A
    // description with no newline is used whole, since find then gives npos.
    CLI::detail::format_help(out, sub->get_name(), text.substr(0, text.find('\n')),
                             get_column_width());
    return out.str();
  }
  std::string make_usage(const CLI::App* app, std::string) const override {
    return usage_line(app) + "\n";
  }
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    // The Sub mode, a command described inside its parent's help, keeps CLI11's own layout. The
    // order described above applies to the help asked for directly, through help_of.
    if (mode == CLI::AppFormatMode::Sub) return CLI::Formatter::make_help(app, name, mode);
    // Each part ends in newlines of its own, and a command without subcommands gives an empty
    // part. Cutting the trailing newlines afterwards keeps the gap before the footer the same
    // whichever parts are present.
    std::string text = make_usage(app, name) + "\n" + make_description(app) +
                       make_positionals(app) + make_groups(app, mode) +
                       make_subcommands(app, mode);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text + "\n\n" + make_footer(app);
  }

  static std::string usage_line(const CLI::App* app) {
    if (!app->get_parent()) return "usage: kep-host <command> [options]";
    std::string line = "usage: kep-host " + app->get_name();
    // The empty filter asks CLI11 for every option, from which the visible positional ones are
    // picked. batch's IMAGE takes many values and shows as "IMAGE...", run's takes one and shows
    // as "[IMAGE]".
    for (const CLI::Option* p : app->get_options({}))
      if (p->get_positional() && !p->get_group().empty())
        line += p->get_expected_max() > 1 ? " " + p->get_name(true) + "..."
                                          : " [" + p->get_name(true) + "]";
    return line + " [options]";
  }
};

// The whole command line of kep-host, bound to a Command being filled.
class CommandLine {
 public:
  // Every option holds references into command, so command must be declared before this object and
  // stay in place while it parses. Building it has no other effect than declaring, and so
  // usage_line can make one just to read the help from it.
  explicit CommandLine(Command& command) : app_("", "kep-host") {
    // The formatter and the help flag are set before the commands are added because CLI11 copies
    // them from the parent when a subcommand is created. Set later, they would reach the program's
    // own help alone.
    app_.formatter(std::make_shared<HelpFormatter>());
    app_.description(
        "Runs the KEP quick-shift segmentation plug-in (libkep_quickshift.so) on raster\n"
        "images read with GDAL.");
    app_.footer(
        "kep-host <command> --help describes a command's options; kep-host --version\n"
        "tells the versions of kep-host and GDAL. GDAL's --config KEY VALUE, --debug\n"
        "ON|OFF and --formats are taken anywhere, as GDAL's utilities take them.");
    app_.set_help_flag("-h,--help", "show this help");
    app_.add_flag("--version", version_, "tell the versions of kep-host and GDAL");
    // Arguments nothing takes are kept by CLI11 and not reported as its own error. parse_arguments
    // hands them to refuse_extras, which can tell an unknown option from a surplus image.
    app_.allow_extras();
    add_info(app_, command.info);
    add_run(app_, command.run);
    add_batch(app_, command.batch, forwarded_);
    add_vectors(app_, command.vectors);
    for (CLI::App* sub : app_.get_subcommands({})) sub->allow_extras()->group("Commands");
  }

  CLI::App& app() { return app_; }
  bool version() const { return version_; }
  const std::vector<OptionAdder::Forwarded>& forwarded() const { return forwarded_; }

  // The help of a command ("": the program's).
  std::string help_of(const std::string& command) {
    // get_subcommand throws for a name it does not know, so callers pass the empty text or a name
    // that is_command has accepted.
    const CLI::App* app = command.empty() ? &app_ : app_.get_subcommand(command);
    return app_.get_formatter()->make_help(app, app->get_name(), CLI::AppFormatMode::Normal);
  }

 private:
  CLI::App app_;
  bool version_ = false;
  std::vector<OptionAdder::Forwarded> forwarded_;
};

// These must match the names given to add_subcommand, because a name found here is looked up in
// the App without further checks. A new command also needs its own branch in parse_arguments,
// whose last branch treats whatever remains as batch.
const char* const kCommands[] = {"info", "run", "batch", "vectors"};

bool is_command(const std::string& name) {
  return std::find(std::begin(kCommands), std::end(kCommands), name) != std::end(kCommands);
}

// A usage error in this program's words for what CLI11 refused.
[[noreturn]] void refuse(const std::string& command, const CLI::ParseError& e) {
  const std::string what = e.what();
  // CLI11 begins such a message with the option's name, followed by a colon or a blank, so the
  // text before the first of these is taken as the name. Dashes are added where they are lacking:
  // "j" becomes "-j" and "jobs" becomes "--jobs".
  std::string name = what.substr(0, what.find_first_of(": "));
  if (name[0] != '-') name = (name.size() == 1 ? "-" : "--") + name;
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    // The override case must be told apart first. It is an ArgumentMismatch as well, and would
    // otherwise be reported as an option that needs a value when it was given one too many.
    if (what.find("flag override") != std::string::npos)
      throw UsageError(command, "option " + name + " takes no value");
    throw UsageError(command, "option " + name + " needs a value");
  }
  // Other parse errors keep CLI11's own wording, under the command they belong to.
  throw UsageError(command, what);
}

// What is left over after parsing: an unknown option, or an argument
// nothing takes.
void refuse_extras(const std::string& command, std::vector<std::string> extras) {
  // CLI11 leaves the "--" that ends the options among them; what follows it
  // is an argument, whatever its first character.
  const auto options_end = std::find(extras.begin(), extras.end(), "--");
  // A lone "-" is shorter than two characters and counts as an argument. The value is cut from the
  // message, so "--sgima=4" is reported as unknown option --sgima.
  for (auto arg = extras.begin(); arg != options_end; ++arg)
    if (arg->size() > 1 && (*arg)[0] == '-')
      throw UsageError(command, "unknown option " + arg->substr(0, arg->find('=')));
  // Done after the loop, because erasing invalidates options_end. An end marker with nothing after
  // it is no error: "run a.tif --" leaves an empty list and passes.
  extras.erase(std::remove(extras.begin(), extras.end(), "--"), extras.end());
  if (extras.empty()) return;
  if (command.empty()) throw UsageError("", "unknown command '" + extras.front() + "'");
  if (command == "run")
    throw UsageError(command, "only one image can be given; use batch for several");
  throw UsageError(command, "unexpected argument '" + extras.front() + "'");
}

std::string version_text() {
  return std::string("kep-host ") + KEP_HOST_VERSION + " (GDAL " + GDALVersionInfo("RELEASE_NAME") +
         ")\n";
}

// The run options batch was given, as arguments for each of its runs.
std::vector<std::string> forwarded_arguments(const std::vector<OptionAdder::Forwarded>& options) {
  std::vector<std::string> args;
  for (const OptionAdder::Forwarded& f : options) {
    // An option that was not given is left out, so each run applies its own default. This reads
    // the parse results, so the function has to be called after the parse and while the App still
    // exists.
    if (f.option->count() == 0) continue;
    if (f.flag) {
      args.push_back(f.name);
      continue;
    }
    // The joined form keeps a value with its option even if it starts with a dash: "--tau=-5"
    // cannot be read as two options. An option given twice yields two arguments, so "-co A=1 -co
    // B=2" becomes "--creation-option=A=1" and "--creation-option=B=2", in that order.
    for (const std::string& value : f.option->results()) args.push_back(f.name + "=" + value);
  }
  return args;
}

// Refuses read options that contradict each other, for run and batch alike.
void check_read_options(const std::string& command, const ReadOptions& read) {
  if (!read.nodata.empty() && !read.mask)
    throw UsageError(command, "--nodata and --no-mask contradict each other");
}

Command help_command(std::string text) {
  // A fresh Command is used, so options that were parsed before help was asked for do not travel
  // along with the text.
  Command command;
  command.kind = Command::Kind::kHelp;
  command.help_text = std::move(text);
  return command;
}

}  // namespace

std::vector<uint32_t> parse_band_list(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("--bands needs a list such as 1,2,5-40");
  auto number = [&](const std::string& part) -> uint32_t {
    // strtoull would accept blanks and a sign, even turning "-1" into a huge number, so nothing
    // but digits may reach it. The empty part is refused here too, which covers "1,,2", a trailing
    // comma, and a range with one end missing such as "5-".
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument("--bands: '" + part + "' in '" + text + "' is not a band number");
    errno = 0;
    // On overflow strtoull returns its largest value and sets errno, hence the reset before the
    // call. The comparison with UINT32_MAX catches what fits in 64 bits but not in a band number.
    const unsigned long long value = std::strtoull(part.c_str(), nullptr, 10);
    if (value == 0) throw std::invalid_argument("--bands: bands are numbered from 1");
    if (errno != 0 || value > UINT32_MAX)
      throw std::invalid_argument("--bands: band " + part + " is out of range");
    return static_cast<uint32_t>(value);
  };
  // The bands keep the order and the repeats of the list: "3,1,3" gives 3, 1, 3, and "1,2,5-7"
  // gives 1, 2, 5, 6, 7. Whether the image has these bands is not known here.
  std::vector<uint32_t> bands;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma - start);
    const std::size_t dash = item.find('-');
    if (dash == std::string::npos) {
      bands.push_back(number(item));
    } else {
      // The range is split at the first dash, so in "1-2-3" the second part is "2-3", which number
      // refuses.
      const uint32_t first = number(item.substr(0, dash));
      const uint32_t last = number(item.substr(dash + 1));
      if (last < first)
        throw std::invalid_argument("--bands: the range " + item + " runs backwards");
      // Tested before the range is expanded, so that a slip such as 1-4000000000 is refused at
      // once and does not fill memory first. The bands already listed count towards the limit.
      if (bands.size() + (last - first) > 1000000)
        throw std::invalid_argument("--bands: too many bands in " + item);
      // The counter is 64 bits wide because a 32-bit one would wrap to 0 after a last band of
      // 4294967295, and the condition would hold for ever.
      for (uint64_t b = first; b <= last; ++b) bands.push_back(static_cast<uint32_t>(b));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return bands;
}

std::vector<double> parse_nodata_list(const std::string& text) {
  const std::vector<std::string> items = list_items(text);
  // A text of nothing but blanks and commas counts as no value. The number of values is not
  // compared with the number of bands here, as the bands are known only once the image is open.
  if (items.empty())
    throw std::invalid_argument("--nodata needs a value, e.g. 0, -9999, nan or \"0 0 255\"");
  std::vector<double> values;
  for (const std::string& item : items) {
    const std::optional<double> value = number_text(item);
    if (!value)
      throw std::invalid_argument("--nodata: '" + item + "' in '" + text + "' is not a number");
    values.push_back(*value);
  }
  return values;
}

double parse_memory_size(const std::string& text) {
  const std::string reason =
      "--memory must be a size such as 2G, 512M or a number of bytes, not '" + text + "'";
  // Digits with at most one decimal point, then the unit.
  const std::size_t digits = text.find_first_not_of("0123456789.");
  // For "1.5G" the number is "1.5" and the unit "G", which gives 1610612736 bytes. Signs, blanks
  // and exponents are not among the accepted characters, so "-2G" has an empty number and "2 G" an
  // unknown unit, and both are refused.
  const std::string number = text.substr(0, digits);
  if (number.empty() || number.front() == '.' || number.back() == '.' ||
      std::count(number.begin(), number.end(), '.') > 1)
    throw std::invalid_argument(reason);
  std::string unit = digits == std::string::npos ? "" : text.substr(digits);
  for (char& ch : unit) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // "G", "GB" and "GIB" alike: binary multiples, as memory is counted.
  if (unit.size() > 1 && unit.back() == 'B') unit.pop_back();
  // The B has to go before the I: "GIB" becomes "GI" and then "G". Both steps leave a unit of a
  // single letter alone, so "512B" keeps its "B", which is not in the table and is refused.
  if (unit.size() > 1 && unit.back() == 'I') unit.pop_back();
  static const std::map<std::string, double> kUnits = {{"", 1.0},
                                                       {"K", 1024.0},
                                                       {"M", 1024.0 * 1024},
                                                       {"G", 1024.0 * 1024 * 1024},
                                                       {"T", 1024.0 * 1024 * 1024 * 1024}};
  const auto found = kUnits.find(unit);
  if (found == kUnits.end()) throw std::invalid_argument(reason);
  const double bytes = std::strtod(number.c_str(), nullptr) * found->second;
  // The smallest size is 1048576 bytes, so "0.5M" is refused, and so is a bare "512" from someone
  // who left out the unit.
  if (!(bytes >= 1024 * 1024) || bytes > 1e6 * kUnits.at("T"))
    throw std::invalid_argument("--memory must be from 1M to 1000000T, not '" + text + "'");
  return bytes;
}

std::string check_parameter_value(const std::string& name, const std::string& text) {
  const std::string reason = name +
                             " must be a whole number from -999 to 9999 (it is read "
                             "from a 4-character field, sign included), not '" +
                             text + "'";
  std::size_t i = 0;
  bool negative = false;
  // The sign is consumed here and i moves to the first digit. A second sign is then refused as a
  // character that is no digit.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos)
    throw std::invalid_argument(reason);
  // Leading zeros carry no value; what counts is whether the number fits.
  const std::size_t first_digit = text.find_first_not_of('0', i);
  // Example: for "-0007" the digits are "7" and the result is "-7"; for "0000" no other digit is
  // found and "0" stands for it. The value is returned in this plain form and not as typed.
  const std::string digits = first_digit == std::string::npos ? "0" : text.substr(first_digit);
  // This also keeps stol within its range, whatever the length of the text.
  if (digits.size() > 4) throw std::invalid_argument(reason);
  const long value = std::stol(digits) * (negative ? -1 : 1);
  // Four digits are not enough to go by: "-1000" passes the length test but needs five characters
  // with its sign. After this check the returned text is at most four characters long.
  if (value < -999 || value > 9999) throw std::invalid_argument(reason);
  return std::to_string(value);
}

std::string usage_line(const std::string& command) {
  // Declared before line, which holds references into it, so that it is destroyed after it. Its
  // contents are never read.
  Command scratch;
  CommandLine line(scratch);
  if (!is_command(command))
    return HelpFormatter::usage_line(&line.app()) + "   (commands: info, run, batch, vectors; kep-host --help)";
  return HelpFormatter::usage_line(line.app().get_subcommand(command)) + "   (kep-host " + command +
         " --help)";
}

Command parse_arguments(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("", "no command given");
  // The command has to be the first argument. If something else comes first the name stays empty,
  // and the errors and the help are then those of the whole program.
  const std::string command_name = is_command(args[0]) ? args[0] : "";
  Command command;
  // Parsing writes straight into command through the references bound here. The checks that
  // involve several options at once come after the parse, when all values are in place.
  CommandLine line(command);
  // "kep-host help [COMMAND]", as git and others take it.
  if (args[0] == "help") {
    if (args.size() > 1 && !is_command(args[1]))
      throw UsageError("", "unknown command '" + args[1] + "'");
    return help_command(line.help_of(args.size() > 1 ? args[1] : ""));
  }
  CLI::App& app = line.app();
  // "--name=" gives the empty text, which its check then judges (CLI11
  // would take the next argument instead).
  const std::vector<std::string> given = join_window_values(command_name, args);
  // CLI11's parse of a vector takes the arguments from its back, so they are given last one first.
  // The rewriting of single arguments is done in the same pass.
  std::vector<std::string> reversed;
  for (auto arg = given.rbegin(); arg != given.rend(); ++arg) {
    if (*arg == "-of" || *arg == "-co") {
      // GDAL's short names, which CLI11 cannot declare.
      reversed.push_back(*arg == "-of" ? "--labels-format" : "--creation-option");
    } else if (arg->size() > 3 && arg->compare(0, 2, "--") == 0 &&
               arg->find('=') == arg->size() - 1) {
      // The value is pushed before the name because the list runs backwards: "--plugin=" becomes
      // "--plugin" followed by an empty text. The test looks for the first equals sign at the very
      // end, so "--creation-option=NAME=" is left alone and keeps its value "NAME=".
      reversed.push_back("");
      reversed.push_back(arg->substr(0, arg->size() - 1));
    } else {
      reversed.push_back(*arg);
    }
  }
  try {
    // The callbacks run inside this call, so a UsageError for a bad value comes from here. The
    // handler for CallForHelp must come before the one for ParseError, its base class, or a
    // request for help would be reported as an error.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return help_command(line.help_of(command_name));
  } catch (const CLI::ParseError& e) {
    refuse(command_name, e);
  }
  if (line.version()) {
    // --version belongs to the program and not to a command, and has to stand alone. It is settled
    // before the check for a missing command, which would refuse it.
    if (args.size() > 1) throw UsageError("", "--version takes no arguments");
    return help_command(version_text());
  }
  // Leftovers are checked at two levels: first the program's, where a stray word is an unknown
  // command, then those of the command itself, where it is a surplus argument. Between them the
  // missing command is refused, since the lookup that follows needs a known name.
  refuse_extras("", app.remaining());
  if (command_name.empty()) throw UsageError("", "no command given");
  refuse_extras(command_name, app.get_subcommand(command_name)->remaining());

  if (command_name == "info") {
    command.kind = Command::Kind::kInfo;
  } else if (command_name == "run") {
    command.kind = Command::Kind::kRun;
    RunOptions& run = command.run;
    // The tile checks cover auto as well as a given size. A run without either may not name a
    // scratch directory, which would have no effect there.
    if (run.tile || run.tile_auto) refuse_with_tiles(run);
    if (!run.tile && !run.tile_auto && !run.scratch.empty())
      throw UsageError("run", "--scratch is for tiled runs: give it with --tile");
    if (run.preview_path && !run.write_preview)
      throw UsageError("run", "--preview and --no-preview contradict each other");
    if (run.labels_path && !run.write_labels)
      throw UsageError("run", "--labels and --no-labels contradict each other");
    check_read_options("run", run.read);
    // Tested here and again for vectors, and not in check_read_options, because batch has no
    // window options.
    if (run.read.srcwin && run.read.projwin)
      throw UsageError("run", "--srcwin and --projwin contradict each other");
  } else if (command_name == "vectors") {
    command.kind = Command::Kind::kVectors;
    const VectorsOptions& vectors = command.vectors;
    if (vectors.labels.empty()) throw UsageError("vectors", "no labels raster given");
    // A path is set only if its option was given, so this asks whether the command has any output
    // at all; preview and labels are off for vectors.
    if (!vectors.run.polygons_path && !vectors.run.stats_path)
      throw UsageError("vectors", "nothing to write: give --polygons FILE, --stats FILE or both");
    if (vectors.run.read.srcwin && vectors.run.read.projwin)
      throw UsageError("vectors", "--srcwin and --projwin contradict each other");
  } else {
    command.kind = Command::Kind::kBatch;
    BatchOptions& batch = command.batch;
    for (const std::string& input : batch.inputs)
      if (input.empty()) throw UsageError("batch", "an image name is empty");
    if (batch.inputs.empty()) throw UsageError("batch", "no images given");
    if (batch.out_dir.empty()) throw UsageError("batch", "--out DIR is required");
    check_read_options("batch", batch.run.read);
    // Taken last, once batch's own checks have passed and while line, which owns the recorded
    // options, is still alive.
    batch.run_arguments = forwarded_arguments(line.forwarded());
  }
  return command;
}

std::string core_version() { return KEP_HOST_VERSION; }

void export_run_threads(const std::string& threads) {
  // A count given on the command line replaces KEP_THREADS, the 1 allowing the overwrite. With
  // nothing given, the 0 leaves a value from the environment as it is and sets "auto" only where
  // there was none. As setenv changes the whole process, it belongs before any threads that read
  // the environment.
  if (!threads.empty())
    ::setenv("KEP_THREADS", threads.c_str(), 1);
  else
    ::setenv("KEP_THREADS", "auto", 0);
}

}  // namespace kep_host
