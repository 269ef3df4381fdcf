// What a run reports: run --json (one object on standard output, the
// plug-in's messages on standard error, printed on failure too) and the
// warnings on legal but unlikely settings.
#include <gdal.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "cli_support.h"

namespace kep_cli_test {
namespace {

using Json = nlohmann::json;

struct JsonCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int status;
  Json expected;  // fields that must hold exactly these values
};
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

const JsonCase kJsonCases[] = {
    {"segmented",
     {"run", "good.png", "--sigma", "2", "--tau", "3", "--workdir", "w"},
     {},
     0,
     {{"ok", true}, {"error", nullptr}, {"input", "good.png"}, {"driver", "PNG"},
      {"width", 40}, {"height", 30}, {"bands", 3}, {"layout", "BV"}, {"mask", "none"},
      {"valid_pixels", 1200}, {"sigma", 2}, {"tau", 3}, {"result", 0}, {"plugin_version", "1.0"}}},
    // An alpha band masks the ten left columns: the region count and the
    // valid pixels leave them out.
    {"masked_by_alpha",
     {"run", "masked.png", "--sigma", "2", "--tau", "3", "--workdir", "w"},
     {},
     0,
     {{"ok", true}, {"bands", 3}, {"mask", "alpha"}, {"valid_pixels", 900}}},
    {"mask_ignored",
     {"run", "masked.png", "--sigma", "2", "--tau", "3", "--workdir", "w", "--no-mask"},
     {},
     0,
     {{"ok", true}, {"bands", 4}, {"mask", "none"}, {"valid_pixels", 1200}}},
    {"plugin_defaults_and_pv",
     {"run", "good.png", "--layout", "pv", "--bands", "2", "--workdir", "w", "--no-preview"},
     {},
     0,
     {{"ok", true}, {"bands", 1}, {"layout", "PV"}, {"sigma", 6}, {"tau", 2}}},
    {"threads_and_simd_asked",
     {"run", "good.png", "--sigma", "2", "--threads", "3", "--workdir", "w"},
     {{"KEP_SIMD", "literal"}},
     0,
     {{"ok", true}, {"simd", "literal"}, {"threads", 3}}},
    {"threads_from_the_environment",
     {"run", "good.png", "--sigma", "2", "--workdir", "w"},
     {{"KEP_THREADS", "2"}},
     0,
     {{"ok", true}, {"threads", 2}}},
    {"missing_image",
     {"run", "absent.png"},
     {},
     1,
     {{"ok", false}, {"error", "cannot read absent.png: no such file"}, {"input", "absent.png"},
      {"width", nullptr}, {"regions", nullptr}, {"result", nullptr}, {"outputs", Json::object()}}},
    {"plugin_fails",
     {"run", "good.png", "--plugin", KEP_FAKE_PLUGIN_PATH, "--workdir", "w"},
     {{"KEP_FAKE_MODE", "fail"}},
     1,
     {{"ok", false}, {"result", 3}, {"regions", nullptr}, {"width", 40}}},
    {"bogus_simd",
     {"run", "good.png", "--workdir", "w"},
     {{"KEP_SIMD", "bogus"}},
     1,
     {{"ok", false}, {"simd", nullptr}}},
};

class JsonReport : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonReport, OneObjectWithTheFields) {
  const JsonCase& test = GetParam();
  TempDir dir;
  write_raster(dir / "good.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  const Pattern blocky = blocky_pattern(255);
  write_raster(dir / "masked.png", "PNG", 40, 30, 4, GDT_Byte, [&](int b, int r, int c) {
    return b < 3 ? blocky(b, r, c) : c < 10 ? 0 : 255;
  });
  std::vector<std::string> args = test.args;
  args.push_back("--json");
  const HostResult result = run_host(args, dir.path(), {test.env});
  EXPECT_EQ(result.status, test.status) << result.err;
  // Standard output is the object and nothing else.
  Json object;
  ASSERT_NO_THROW(object = Json::parse(result.out)) << result.out;
  ASSERT_TRUE(object.is_object());
  for (const char* key :
       {"ok", "error", "input", "driver", "width", "height", "bands", "layout", "mask",
        "valid_pixels", "sigma", "tau", "regions", "seconds", "tile", "simd", "threads",
        "plugin_version", "gdal_version", "result", "outputs"})
    EXPECT_TRUE(object.contains(key)) << key;
  // A foreign plug-in's settings are reported as requested, in two more fields.
  const bool foreign = std::find(test.args.begin(), test.args.end(), KEP_FAKE_PLUGIN_PATH) !=
                       test.args.end();
  EXPECT_EQ(object.size(), foreign ? 23u : 21u) << object.dump(2);
  for (const auto& [key, value] : test.expected.items())
    EXPECT_EQ(object[key], value) << key << " in " << object.dump(2);
  EXPECT_EQ(object["gdal_version"], GDALVersionInfo("RELEASE_NAME"));

  if (test.status != 0) {
    EXPECT_TRUE(object["error"].is_string());
    // The message is on standard error as without --json.
    EXPECT_NE(result.err.find("kep-host: " + object["error"].get<std::string>()),
              std::string::npos)
        << result.err;
    if (object["result"].is_number()) {
      EXPECT_NE(object["error"].get<std::string>().find(
                    "(result " + std::to_string(object["result"].get<int>()) + ", "),
                std::string::npos);
    }
    return;
  }
  // The plug-in's messages went to standard error.
  EXPECT_NE(result.err.find("KEP"), std::string::npos) << result.err;
  EXPECT_GT(object["seconds"].get<double>(), 0);
  EXPECT_GE(object["threads"].get<int>(), 1);
  EXPECT_FALSE(object["simd"].get<std::string>().empty());
  // Every output named exists; the plug-in's four and the pictures asked for.
  const Json& outputs = object["outputs"];
  EXPECT_EQ(outputs["workdir"], dir / "w");
  for (const auto& [kind, path] : outputs.items())
    EXPECT_TRUE(exists(path.get<std::string>())) << kind;
  for (const char* kind : {"gradient", "labels_text", "boundaries", "mean_image", "labels"})
    EXPECT_TRUE(outputs.contains(kind)) << kind;
  EXPECT_EQ(outputs.contains("preview"), !object.contains("no-preview") &&
                                             std::find(args.begin(), args.end(), "--no-preview") ==
                                                 args.end());
  // The region count is the number of distinct labels, NoData (masked
  // pixels) not counted.
  const std::vector<uint32_t> labels = labels_of(read_raster(dir / "w/labels.tif"));
  std::set<uint32_t> distinct(labels.begin(), labels.end());
  EXPECT_EQ(std::count(labels.begin(), labels.end(), 4294967295u),
            1200 - object["valid_pixels"].get<long>());
  distinct.erase(4294967295u);
  EXPECT_EQ(object["regions"].get<std::size_t>(), distinct.size());
  EXPECT_GT(distinct.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Runs, JsonReport, ::testing::ValuesIn(kJsonCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonReport, QuietLeavesStandardErrorEmpty) {
  TempDir dir;
  write_raster(dir / "good.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  const HostResult result =
      run_host({"run", "good.png", "--sigma", "2", "--json", "-q", "--no-preview"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(Json::parse(result.out)["ok"].get<bool>());
}

// KEP_SIMD and KEP_THREADS are what the plug-in takes only when it is
// kep-host's own (by any path to its file); of a foreign plug-in kep-host
// knows the request alone, and names it so, in the JSON and in labels.tif.
TEST(JsonReport, OnlyTheOwnPluginsSettingsAreReportedAsTaken) {
  TempDir dir;
  write_raster(dir / "good.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  std::filesystem::create_symlink(KEP_PLUGIN_PATH, dir / "own.so");
  struct Case {
    std::string plugin;
    bool own;
  };
  for (const Case& c : {Case{KEP_PLUGIN_PATH, true}, Case{dir / "own.so", true},
                        Case{KEP_FAKE_PLUGIN_PATH, false}}) {
    SCOPED_TRACE(c.plugin);
    const HostResult result =
        run_host({"run", "good.png", "--sigma", "2", "--threads", "3", "--json", "-q",
                  "--no-preview", "--workdir", "w", "--plugin", c.plugin},
                 dir.path(), {{{"KEP_SIMD", "literal"}}});
    ASSERT_EQ(result.status, 0) << result.err;
    const Json object = Json::parse(result.out);
    // labels.tif's metadata names the setting alike.
    GDALDatasetH labels = GDALOpen((dir / "w/labels.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(labels, nullptr);
    const char* taken = GDALGetMetadataItem(labels, "KEP_SIMD", nullptr);
    const char* requested = GDALGetMetadataItem(labels, "KEP_SIMD_REQUESTED", nullptr);
    EXPECT_EQ(std::string(taken ? taken : "(none)"), c.own ? "literal" : "(none)");
    EXPECT_EQ(std::string(requested ? requested : "(none)"), c.own ? "(none)" : "literal");
    GDALClose(labels);
    if (c.own) {
      EXPECT_EQ(object["simd"], "literal");
      EXPECT_EQ(object["threads"], 3);
      EXPECT_FALSE(object.contains("simd_requested") || object.contains("threads_requested"));
      EXPECT_EQ(object.size(), 21u);
    } else {
      EXPECT_EQ(object["simd"], nullptr);
      EXPECT_EQ(object["threads"], nullptr);
      EXPECT_EQ(object["simd_requested"], "literal");
      EXPECT_EQ(object["threads_requested"], 3);
    }
  }
}

// Legal settings that are most likely mistakes: one warning line each, the
// run goes ahead; none with -q.
struct WarningCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> warnings;  // expected, in order
  const char* simd = "literal";       // KEP_SIMD, which the estimate goes by
};
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

const WarningCase kWarningCases[] = {
    {"none", {"small.png", "--sigma", "2", "--tau", "3"}, {}},
    {"sigma_zero",
     {"small.png", "--sigma", "0", "--tau", "3"},
     {"sigma 0 smooths nothing: every pixel is its own region"}},
    {"tau_negative",
     {"small.png", "--sigma", "2", "--tau", "-1"},
     {"tau -1 links nothing: every pixel is its own region"}},
    {"both",
     {"small.png", "--sigma", "-3", "--tau", "0"},
     {"sigma -3 smooths nothing", "tau 0 links nothing"}},
    {"window_beyond_the_image",
     {"small.png", "--sigma", "7"},
     {"sigma 7 gives a window of 43 pixels across, larger than the image (40 x 30)"}},
    {"window_within_the_image", {"small.png", "--sigma", "6"}, {}},
    // 1000 x 1000 pixels, each summing up to 301 x 301 terms (278350^2 in
    // all, the window clipped at the edges), 9 to 12 ns each on the literal
    // path, 0.2 to 0.7 ns on a vector path.
    {"minutes",
     {"big.tif", "--sigma", "50", "--threads", "1"},
     {"this run may take 11 min 37 s to 15 min 30 s (sigma 50 on 1000 x 1000 pixels, the "
      "literal path)"},
     "literal"},
    // Two threads: at best half as long, at worst 1.4 times as fast.
    {"minutes_on_two_threads",
     {"big.tif", "--sigma", "50", "--threads", "2"},
     {"5 min 49 s to 11 min 4 s (sigma 50 on 1000 x 1000 pixels, the literal path, 2 threads)"},
     "literal"},
    {"seconds_on_sixteen_threads",
     {"big.tif", "--sigma", "50", "--threads", "16"},
     {},
     "literal"},
    {"seconds_on_a_vector_path", {"big.tif", "--sigma", "50", "--threads", "1"}, {}, "sse4"},
    // A window as wide as the image: 10^6 terms for each of 10^6 pixels.
    {"minutes_on_a_vector_path",
     {"big.tif", "--sigma", "400", "--threads", "1"},
     {"sigma 400 gives a window of 2401 pixels across",
      "this run may take 3 min 20 s to 11 min 40 s (sigma 400 on 1000 x 1000 pixels)"},
     "sse4"},
};

class Warnings : public ::testing::TestWithParam<WarningCase> {};

TEST_P(Warnings, OneLineEachAndTheRunGoesOn) {
  const WarningCase& test = GetParam();
  TempDir dir;
  write_raster(dir / "small.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "big.tif", "GTiff", 1000, 1000, 1, GDT_Byte,
               [](int, int r, int c) { return (r / 100 + c / 100) % 2 * 200.0; });
  // The stand-in plug-in answers at once, whatever the settings (its
  // default tau, -22, is replaced where a case gives none).
  std::vector<std::string> args = {"run", "--plugin", KEP_FAKE_PLUGIN_PATH, "--no-preview",
                                   "--no-labels", "--tau", "3"};
  args.insert(args.end(), test.args.begin(), test.args.end());
  const HostSetting setting{{{"KEP_SIMD", test.simd}}};
  const HostResult result = run_host(args, dir.path(), setting);
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream err(result.err);
  for (std::string line; std::getline(err, line);)
    if (line.find("warning") != std::string::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), test.warnings.size()) << result.err;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("kep-host: warning: ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(test.warnings[i]), std::string::npos) << lines[i];
  }
  args.push_back("-q");
  const HostResult quiet = run_host(args, dir.path(), setting);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

INSTANTIATE_TEST_SUITE_P(Settings, Warnings, ::testing::ValuesIn(kWarningCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kep_cli_test

namespace kep_cli_test {
namespace {

// On a terminal, a line on standard error tells the stage the run is in and
// the time since it began; nothing with -q, nor off a terminal.
TEST(RunProgress, StagesOnATerminalOnly) {
  TempDir dir;
  write_raster(dir / "good.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  const std::vector<std::string> args = {"run", "good.png", "--sigma", "2", "--no-preview"};
  HostSetting terminal;
  terminal.stderr_on_terminal = true;
  const HostResult shown = run_host(args, dir.path(), terminal);
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::size_t at = 0;
  for (const char* stage : {"reading good.png", "gradient", "quick shift and products",
                            "writing the outputs"}) {
    const std::size_t found = shown.err.find(std::string(" s] ") + stage, at);
    EXPECT_NE(found, std::string::npos) << stage << " in " << shown.err;
    if (found != std::string::npos) at = found;
  }
  EXPECT_NE(shown.err.find("\r["), std::string::npos);
  // The line is cleared at the end, and the summary is on standard output.
  EXPECT_EQ(shown.err.substr(shown.err.size() - 4), "\r\033[K") << shown.err;
  EXPECT_NE(shown.out.find("  regions: "), std::string::npos);

  std::vector<std::string> quiet = args;
  quiet.push_back("-q");
  EXPECT_EQ(run_host(quiet, dir.path(), terminal).err, "");
  EXPECT_EQ(run_host(args, dir.path()).err.find(" s] "), std::string::npos);
}

// With standard output on the same terminal, whatever is printed while the
// line is up (the plug-in's notices, kep-host's warnings) starts a line of
// its own: each drawing of the line is cleared, or drawn over, before any
// other text.
TEST(RunProgress, MessagesNeverRunIntoTheLine) {
  TempDir dir;
  write_raster(dir / "good.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  HostSetting terminal;
  terminal.stderr_on_terminal = terminal.stdout_on_terminal = true;
  // Sigma 7 adds a warning: its window is wider than the picture.
  const HostResult shown =
      run_host({"run", "good.png", "--sigma", "7", "--no-preview"}, dir.path(), terminal);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string& text = shown.err;
  // Each at the start of a line, or of one just cleared.
  for (const char* line : {"kep-host: warning: sigma 7", "(INFO) Saved", "Mode:", "  regions: "})
    EXPECT_TRUE(text.find(std::string("\n") + line) != std::string::npos ||
                text.find(std::string("\r\033[K") + line) != std::string::npos)
        << line << " in " << text;
  std::size_t draws = 0;
  for (std::size_t at = text.find("\r["); at != std::string::npos; at = text.find("\r[", at + 1)) {
    const std::size_t end = text.find("\033[K", at);
    ASSERT_NE(end, std::string::npos) << text.substr(at);
    const std::string after = text.substr(end + 3, 3);
    EXPECT_TRUE(after == "\r\033[" || after.rfind("\r[", 0) == 0)
        << "after " << text.substr(at, end - at) << ": " << text.substr(end + 3, 40);
    ++draws;
  }
  EXPECT_GE(draws, 3u) << text;
}

}  // namespace
}  // namespace kep_cli_test

namespace kep_cli_test {
namespace {

// A relative output name is taken from the current directory, as every
// command-line tool takes it, and the object reports every file as an
// absolute path.
TEST(JsonReport, RelativeNamesFromTheCurrentDirectoryReportedAbsolute) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  write_raster(dir / "good.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  const HostResult result =
      run_host({"run", "good.png", "--sigma", "2", "--labels", "l.tif", "--polygons",
                "sub/p.gpkg", "--stats", "s.csv", "--plugin-files", "--json", "-q",
                "--result-file", "r.json"},
               dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const std::map<std::string, std::string> expected = {
      {"workdir", dir / "out/good"},
      {"preview", dir / "out/good/preview.png"},
      {"labels", dir / "l.tif"},
      {"polygons", dir / "sub/p.gpkg"},
      {"stats", dir / "s.csv"},
      {"gradient", dir / "out/good/plugins/output/RCMG.pgm"}};
  for (const Json& object : {Json::parse(result.out), Json::parse(read_text(dir / "r.json"))}) {
    for (const auto& [kind, path] : expected)
      EXPECT_EQ(object["outputs"][kind], path) << kind << " in " << object.dump(2);
    for (const auto& [kind, path] : object["outputs"].items())
      EXPECT_TRUE(exists(path.get<std::string>())) << kind << ": " << path;
  }
}

}  // namespace
}  // namespace kep_cli_test
