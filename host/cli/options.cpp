// Command-line parsing of kep-host: the command name, then its options in
// any order, "--name value" or "--name=value".
#include <gdal.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "kep_host_lib.h"
#include "usage.h"

namespace kep_host {
namespace {

// Walks the arguments of one command.
class ArgumentCursor {
 public:
  // The cursor holds a reference to args, so the vector must outlive it.
  ArgumentCursor(std::string command, const std::vector<std::string>& args)
      : command_(std::move(command)), args_(args) {}

  bool done() const { return index_ >= args_.size(); }

  // The next argument; for "--name=value" only "--name", the value is kept
  // for value().
  std::string next() {
    // Callers test done() first, as the index is not checked here. A value left over from the
    // option before is dropped, so that it cannot be taken for this one's.
    std::string arg = args_[index_++];
    pending_value_.reset();
    // "--bands=1,3" gives "--bands" and keeps "1,3". The split is at the first '=', so a value may
    // contain more of them. Short options such as "-j" are not split.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        pending_value_ = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    // Kept without its value, for the messages of value() and no_value().
    current_ = arg;
    return arg;
  }

  // The value of the option just read.
  std::string value() {
    // A value attached with '=' comes first and is handed out once. It may be empty, as in
    // "--tau=", so callers that need text must check for that.
    if (pending_value_) {
      std::string v = *pending_value_;
      pending_value_.reset();
      return v;
    }
    if (done()) fail("option " + current_ + " needs a value");
    // The next argument is taken as it stands, even when it begins with '-'. That is what lets
    // "--sigma -5" pass a negative number.
    return args_[index_++];
  }

  // An option that takes no value must not be given one.
  void no_value() {
    // Without this check "--quiet=no" would be accepted and mean the same as "--quiet".
    if (pending_value_) fail("option " + current_ + " takes no value");
  }

  // Being noreturn, it lets the helpers below end in fail() on a path that returns no value.
  [[noreturn]] void fail(const std::string& reason) const { throw UsageError(command_, reason); }

 private:
  std::string command_;
  const std::vector<std::string>& args_;
  std::size_t index_ = 0;
  std::string current_;
  std::optional<std::string> pending_value_;
};

// A lone "-" and an empty string do not count as options, so they reach the branches for plain
// arguments.
bool is_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// Accepts the two spellings of each layout shown here; mixed case such as "Bv" is refused.
Layout parse_layout(ArgumentCursor& cursor) {
  const std::string text = cursor.value();
  if (text == "bv" || text == "BV") return Layout::kBV;
  if (text == "pv" || text == "PV") return Layout::kPV;
  cursor.fail("--layout must be pv or bv, not '" + text + "'");
}

// Returns the normalised number as text, not what was typed. A rejected value is reported again
// through the cursor, which adds the command's name to the error.
std::string parameter_value(ArgumentCursor& cursor, const std::string& name) {
  try {
    return check_parameter_value(name, cursor.value());
  } catch (const std::invalid_argument& e) {
    cursor.fail(e.what());
  }
}

// text_out receives the list as typed, and not before it has parsed without error. The batch
// command keeps that text, while run keeps the numbers.
std::vector<uint32_t> band_list(ArgumentCursor& cursor, std::string* text_out = nullptr) {
  const std::string text = cursor.value();
  try {
    std::vector<uint32_t> bands = parse_band_list(text);
    if (text_out) *text_out = text;
    return bands;
  } catch (const std::invalid_argument& e) {
    cursor.fail(e.what());
  }
}

// Catches both "--workdir=" and an explicit empty argument, which value() lets through.
std::string path_value(ArgumentCursor& cursor, const std::string& option) {
  std::string path = cursor.value();
  if (path.empty()) cursor.fail(option + " needs a non-empty path");
  return path;
}

Command parse_info(const std::vector<std::string>& args) {
  Command command;
  command.kind = Command::Kind::kInfo;
  ArgumentCursor cursor("info", args);
  while (!cursor.done()) {
    const std::string arg = cursor.next();
    if (arg == "-h" || arg == "--help") {
      // Help ends the parse at once: what follows is not looked at, and options already read are
      // dropped with the old Command. An error in an earlier argument still comes first.
      return Command{Command::Kind::kHelp, kInfoHelp, {}, {}, {}};
    } else if (arg == "--plugin") {
      command.info.plugin_path = path_value(cursor, arg);
    } else if (is_option(arg)) {
      cursor.fail("unknown option " + arg);
    } else {
      cursor.fail("unexpected argument '" + arg + "'");
    }
  }
  return command;
}

// The image may stand before, between or after the options. An option given twice keeps its last
// value, but a second image is an error.
Command parse_run(const std::vector<std::string>& args) {
  Command command;
  command.kind = Command::Kind::kRun;
  RunOptions& run = command.run;
  ArgumentCursor cursor("run", args);
  bool have_image = false;
  while (!cursor.done()) {
    const std::string arg = cursor.next();
    if (arg == "-h" || arg == "--help") {
      return Command{Command::Kind::kHelp, kRunHelp, {}, {}, {}};
    } else if (arg == "--sigma") {
      run.sigma = parameter_value(cursor, "sigma");
    } else if (arg == "--tau") {
      run.tau = parameter_value(cursor, "tau");
    } else if (arg == "--workdir") {
      run.workdir = path_value(cursor, arg);
    } else if (arg == "--plugin") {
      run.plugin_path = path_value(cursor, arg);
    } else if (arg == "--preview") {
      run.preview_path = path_value(cursor, arg);
    } else if (arg == "--labels") {
      run.labels_path = path_value(cursor, arg);
    } else if (arg == "--no-preview") {
      cursor.no_value();
      run.write_preview = false;
    } else if (arg == "--no-labels") {
      cursor.no_value();
      run.write_labels = false;
    } else if (arg == "--bands") {
      run.read.bands = band_list(cursor);
    } else if (arg == "--layout") {
      run.read.layout = parse_layout(cursor);
    } else if (arg == "-q" || arg == "--quiet") {
      cursor.no_value();
      run.quiet = true;
    } else if (arg == "--") {
      if (cursor.done()) cursor.fail("'--' must be followed by the image");
      if (have_image) cursor.fail("only one image can be given; use batch for several");
      // value() returns the raw next argument, so an image whose name starts with '-' can be
      // given, with any '=' in it left intact. Parsing then goes on, and options after the image
      // are still read.
      run.image = cursor.value();
      have_image = true;
    } else if (is_option(arg)) {
      cursor.fail("unknown option " + arg);
    } else if (have_image) {
      cursor.fail("only one image can be given; use batch for several");
    } else {
      if (arg.empty()) cursor.fail("the image name is empty");
      run.image = arg;
      have_image = true;
    }
  }
  // Tested after the loop so that the order of the two options does not matter.
  if (run.preview_path && !run.write_preview)
    cursor.fail("--preview and --no-preview contradict each other");
  if (run.labels_path && !run.write_labels)
    cursor.fail("--labels and --no-labels contradict each other");
  return command;
}

// Collects any number of images, in the order given and with duplicates kept, and requires at
// least one of them and an output directory.
Command parse_batch(const std::vector<std::string>& args) {
  Command command;
  command.kind = Command::Kind::kBatch;
  BatchOptions& batch = command.batch;
  ArgumentCursor cursor("batch", args);
  bool options_done = false;
  while (!cursor.done()) {
    const std::string arg = cursor.next();
    // This test comes before the option names, so that after "--" an argument such as "-h" is
    // taken as an image.
    if (options_done || !is_option(arg)) {
      if (arg.empty()) cursor.fail("an image name is empty");
      batch.images.push_back(arg);
    } else if (arg == "-h" || arg == "--help") {
      return Command{Command::Kind::kHelp, kBatchHelp, {}, {}, {}};
    } else if (arg == "--out") {
      batch.out_dir = path_value(cursor, arg);
    } else if (arg == "--jobs" || arg == "-j") {
      const std::string text = cursor.value();
      char* end = nullptr;
      // strtol reports overflow through errno but does not clear it on success, so an old error
      // would otherwise reject a good number.
      errno = 0;
      const long jobs = std::strtol(text.c_str(), &end, 10);
      // "4x" fails because parsing stops at the 'x', and "0" and "2000" fail the range. The limits
      // also make the cast to unsigned below lossless.
      if (text.empty() || *end != '\0' || errno != 0 || jobs < 1 || jobs > 1024)
        cursor.fail("--jobs must be a whole number from 1 to 1024, not '" + text + "'");
      batch.jobs = static_cast<unsigned>(jobs);
    } else if (arg == "--sigma") {
      batch.sigma = parameter_value(cursor, "sigma");
    } else if (arg == "--tau") {
      batch.tau = parameter_value(cursor, "tau");
    } else if (arg == "--plugin") {
      batch.plugin_path = path_value(cursor, arg);
    } else if (arg == "--bands") {
      // The returned numbers are dropped: the call checks the list and stores its text.
      band_list(cursor, &batch.bands_text);
    } else if (arg == "--layout") {
      batch.layout = parse_layout(cursor);
    } else if (arg == "--no-pictures") {
      cursor.no_value();
      batch.pictures = false;
    } else if (arg == "-q" || arg == "--quiet") {
      cursor.no_value();
      batch.quiet = true;
    } else if (arg == "--") {
      options_done = true;
    } else {
      cursor.fail("unknown option " + arg);
    }
  }
  // These two checks wait for the end because images and --out may come in any order.
  if (batch.images.empty()) cursor.fail("no images given");
  if (batch.out_dir.empty()) cursor.fail("--out DIR is required");
  return command;
}

#ifndef KEP_HOST_VERSION
// Used when the build does not define the version itself.
#define KEP_HOST_VERSION "unknown"
#endif

std::string version_text() {
  return std::string("kep-host ") + KEP_HOST_VERSION + " (GDAL " + GDALVersionInfo("RELEASE_NAME") +
         ")\n";
}

}  // namespace

// Expands a list such as "1,2,5-7" to 1, 2, 5, 6, 7. Numbers stay 1-based, in the order given, and
// duplicates are kept. Errors are std::invalid_argument, which band_list() turns into a usage
// error.
std::vector<uint32_t> parse_band_list(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("--bands needs a list such as 1,2,5-40");
  auto number = [&](const std::string& part) -> uint32_t {
    // Allowing digits alone matters because strtoull would also accept leading blanks and a sign,
    // and would turn "-1" into a huge value.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument("--bands: '" + part + "' in '" + text + "' is not a band number");
    errno = 0;
    const unsigned long long value = std::strtoull(part.c_str(), nullptr, 10);
    if (value == 0) throw std::invalid_argument("--bands: bands are numbered from 1");
    // errno catches numbers too long for strtoull itself; the comparison catches those that fit 64
    // bits but not 32, such as 4294967296.
    if (errno != 0 || value > UINT32_MAX)
      throw std::invalid_argument("--bands: band " + part + " is out of range");
    return static_cast<uint32_t>(value);
  };
  std::vector<uint32_t> bands;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // For the last item comma is npos, and substr cuts the oversized length to the rest of the
    // text. A trailing comma, as in "1,", leaves an empty item that number() refuses.
    const std::string item = text.substr(start, comma - start);
    const std::size_t dash = item.find('-');
    if (dash == std::string::npos) {
      bands.push_back(number(item));
    } else {
      // The split is at the first dash, so "1-2-3" passes "2-3" to number() and fails there, as do
      // the open ranges "5-" and "-5".
      const uint32_t first = number(item.substr(0, dash));
      const uint32_t last = number(item.substr(dash + 1));
      if (last < first)
        throw std::invalid_argument("--bands: the range " + item + " runs backwards");
      // Checked before the loop, so that a range such as 1-4000000000 is refused without filling
      // memory first.
      if (bands.size() + (last - first) > 1000000)
        throw std::invalid_argument("--bands: too many bands in " + item);
      // The counter has 64 bits because a 32-bit one would wrap to 0 after 4294967295 and the loop
      // would not end when last is that value.
      for (uint64_t b = first; b <= last; ++b) bands.push_back(static_cast<uint32_t>(b));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return bands;
}

// Checks the text and returns the number in its shortest form: "+0012" becomes "12" and "-0"
// becomes "0". Throws std::invalid_argument otherwise.
std::string check_parameter_value(const std::string& name, const std::string& text) {
  const std::string reason = name +
                             " must be a whole number from -999 to 9999 (it is read "
                             "from a 4-character field, sign included), not '" +
                             text + "'";
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // A sign with nothing after it is refused here, as is empty text, before the digits are read.
  if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos)
    throw std::invalid_argument(reason);
  // Leading zeros carry no value; what counts is whether the number fits.
  const std::size_t first_digit = text.find_first_not_of('0', i);
  // Text made of zeros alone has no first digit to start from, so it is mapped to "0".
  const std::string digits = first_digit == std::string::npos ? "0" : text.substr(first_digit);
  // Limiting the length first keeps std::stol from overflowing on a long row of digits.
  if (digits.size() > 4) throw std::invalid_argument(reason);
  const long value = std::stol(digits) * (negative ? -1 : 1);
  // Four digits still let -1000 to -9999 through, which with the sign would take five characters.
  if (value < -999 || value > 9999) throw std::invalid_argument(reason);
  return std::to_string(value);
}

// Expects the command name in args[0]. The help forms and --version come back as a kHelp command
// carrying the text to show, and the parsers receive the arguments after the name.
Command parse_arguments(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("", "no command given");
  const std::string& name = args[0];
  // This copy lives until the chosen parser returns, as the cursor's reference requires.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (name == "-h" || name == "--help" || name == "help") {
    if (!rest.empty() && rest[0] == "info")
      return Command{Command::Kind::kHelp, kInfoHelp, {}, {}, {}};
    if (!rest.empty() && rest[0] == "run")
      return Command{Command::Kind::kHelp, kRunHelp, {}, {}, {}};
    if (!rest.empty() && rest[0] == "batch")
      return Command{Command::Kind::kHelp, kBatchHelp, {}, {}, {}};
    // An unknown topic after "help" falls through to the main help and is not an error.
    return Command{Command::Kind::kHelp, kMainHelp, {}, {}, {}};
  }
  if (name == "--version") {
    if (!rest.empty()) throw UsageError("", "--version takes no arguments");
    return Command{Command::Kind::kHelp, version_text(), {}, {}, {}};
  }
  if (name == "info") return parse_info(rest);
  if (name == "run") return parse_run(rest);
  if (name == "batch") return parse_batch(rest);
  throw UsageError("", "unknown command '" + name + "'");
}

}  // namespace kep_host
