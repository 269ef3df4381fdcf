// kep-host batch: every image in its own working directory, a corrupt one
// among good ones fails alone, and the closing table tells which.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_setting.h"
#include "cli_support.h"

namespace kep_cli_test {
namespace {

// The table row of an image: its line of standard output.
std::string row_of(const std::string& out, const std::string& image) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(image + " ", 0) == 0) return line;
  return {};
}

TEST(Batch, CorruptImageFailsAloneAndTheOthersMatchSingleRuns) {
  TempDir dir;
  write_raster(dir / "first.png", "PNG", 40, 30, 3, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "second.tif", "GTiff", 30, 40, 2, GDT_UInt16, blocky_pattern(50000));
  std::ofstream(dir / "broken.png", std::ios::binary) << "\x89PNG\r\n\x1a\nnot really";
  const std::vector<std::string> images = {"first.png", "broken.png", "second.tif"};

  const HostResult batch = run_host({"batch", "first.png", "broken.png", "second.tif", "--out",
                                     "results", "--jobs", "2", "--sigma", "2", "--tau", "3"},
                                    dir.path());
  EXPECT_EQ(batch.status, 1) << batch.out << batch.err;
  EXPECT_NE(row_of(batch.out, "first.png").find(" ok "), std::string::npos) << batch.out;
  EXPECT_NE(row_of(batch.out, "second.tif").find(" ok "), std::string::npos) << batch.out;
  EXPECT_NE(row_of(batch.out, "broken.png").find(" FAILED "), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("broken.png: cannot read broken.png"), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("3 images: 2 segmented, 1 failed"), std::string::npos) << batch.out;
  // No terminal, so no progress bar.
  EXPECT_EQ(batch.err.find('['), std::string::npos) << batch.err;

  for (const char* stem : {"first", "second"}) {
    const std::string work = dir / ("results/" + std::string(stem));
    for (const char* name : {"plugins/output/RCMG.pgm", "plugins/output/segmentacion.txt",
                             "plugins/output/lineasKEP.pgm", "plugins/output/RCMG-cpu.pnm",
                             "preview.png", "labels.tif", "kep-host.log"})
      EXPECT_TRUE(exists(work + "/" + name)) << work << "/" << name;
  }
  EXPECT_FALSE(exists(dir / "results/broken/labels.tif"));

  // Each batch result equals a run of that image on its own.
  for (const auto& [image, stem] : {std::pair{"first.png", "first"}, {"second.tif", "second"}}) {
    const HostResult single = run_host({"run", image, "--workdir", std::string("single-") + stem,
                                        "--sigma", "2", "--tau", "3", "-q", "--no-preview"},
                                       dir.path());
    ASSERT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(labels_of(read_raster(dir / ("results/" + std::string(stem) + "/labels.tif"))),
              labels_of(read_raster(dir / ("single-" + std::string(stem) + "/labels.tif"))))
        << image;
  }
}

TEST(Batch, AllGoodExitsZeroAndSameNamesGetTheirOwnDirectories) {
  TempDir dir;
  write_raster(dir / "scene.png", "PNG", 20, 15, 3, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "scene.tif", "GTiff", 15, 20, 1, GDT_Byte, blocky_pattern(255));
  const HostResult batch = run_host({"batch", "scene.png", "scene.tif", "--out", "r", "-j", "1",
                                     "--sigma", "2", "--tau", "3", "--no-pictures"},
                                    dir.path());
  EXPECT_EQ(batch.status, 0) << batch.out << batch.err;
  EXPECT_NE(batch.out.find("2 images: 2 segmented, 0 failed"), std::string::npos) << batch.out;
  EXPECT_TRUE(exists(dir / "r/scene/plugins/output/segmentacion.txt"));
  EXPECT_TRUE(exists(dir / "r/scene-2/plugins/output/segmentacion.txt"));
  EXPECT_FALSE(exists(dir / "r/scene/labels.tif"));
  // The 20 x 15 picture and the 15 x 20 one went to different directories.
  EXPECT_EQ(read_label_text(dir / "r/scene/plugins/output/segmentacion.txt").size(), 15u);
  EXPECT_EQ(read_label_text(dir / "r/scene-2/plugins/output/segmentacion.txt").size(), 20u);
}

// A link planted at a run's log, in an output folder used before, is
// replaced, not followed: the file it points to keeps its bytes.
TEST(Batch, APlantedLinkAtARunsLogIsNotFollowed) {
  TempDir dir;
  write_raster(dir / "scene.png", "PNG", 20, 15, 3, GDT_Byte, blocky_pattern(255));
  std::ofstream(dir / "precious.txt") << "keep me\n";
  std::filesystem::create_directories(dir / "r/scene");
  std::filesystem::create_symlink(dir / "precious.txt", dir / "r/scene/kep-host.log");
  const HostResult batch = run_host({"batch", "scene.png", "--out", "r", "--sigma", "2", "--tau",
                                     "3", "--no-pictures"},
                                    dir.path());
  EXPECT_EQ(batch.status, 0) << batch.out << batch.err;
  EXPECT_EQ(read_text(dir / "precious.txt"), "keep me\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "r/scene/kep-host.log"));
  EXPECT_NE(read_text(dir / "r/scene/kep-host.log").find("KEP"), std::string::npos);
}

// The table's columns line up in characters, whatever the names' bytes.
TEST(Batch, TableColumnsLineUpWithNonAsciiNames) {
  TempDir dir;
  const std::vector<std::string> images = {"\xc3\xa1rea \xc3\xa9t\xc3\xa9.png", "plain.png"};
  for (const std::string& image : images)
    write_raster(dir / image, "PNG", 20, 15, 3, GDT_Byte, blocky_pattern(255));
  const HostResult batch = run_host({"batch", images[0], images[1], "--out", "r", "--sigma", "2",
                                     "--tau", "3", "--no-pictures", "-q"},
                                    dir.path());
  ASSERT_EQ(batch.status, 0) << batch.out << batch.err;
  std::vector<std::size_t> ok_columns;
  for (const std::string& image : images) {
    const std::string row = row_of(batch.out, image);
    const std::string before = row.substr(0, row.find(" ok "));
    ASSERT_NE(before, row) << batch.out;
    ok_columns.push_back(static_cast<std::size_t>(std::count_if(
        before.begin(), before.end(), [](char ch) { return (ch & 0xC0) != 0x80; })));
  }
  EXPECT_EQ(ok_columns[0], ok_columns[1]) << batch.out;
}

// A run that dies takes only itself down; the table says how it ended.
TEST(Batch, CrashedRunIsReportedAndTheBatchGoesOn) {
  TempDir dir;
  write_raster(dir / "a.png", "PNG", 8, 6, 3, GDT_Byte, blocky_pattern(255));
  const HostResult batch =
      run_host({"batch", "a.png", "--out", "r", "--plugin", KEP_FAKE_PLUGIN_PATH}, dir.path(),
               {{{"KEP_FAKE_MODE", "crash"}}});
  EXPECT_EQ(batch.status, 1) << batch.out << batch.err;
  EXPECT_NE(row_of(batch.out, "a.png").find(" FAILED "), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("a.png: the run crashed (signal 6"), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("1 image: 0 segmented, 1 failed"), std::string::npos) << batch.out;
}

// Interrupted, the batch stops its runs, starts no more, and still reports.
TEST(Batch, InterruptedStopsTheRunsAndReports) {
  TempDir dir;
  for (const char* name : {"a.png", "b.png", "c.png"})
    write_raster(dir / name, "PNG", 8, 6, 3, GDT_Byte, blocky_pattern(255));
  const auto start = std::chrono::steady_clock::now();
  HostProcess process({"batch", "a.png", "b.png", "c.png", "--out", "r", "-j", "1", "--plugin",
                       KEP_FAKE_PLUGIN_PATH},
                      dir.path(), {{"KEP_FAKE_MODE", "slow"}});
  // Once the first run is under way (it has locked its working directory).
  ASSERT_TRUE(wait_for_text(dir / "r/a/kep-host.lock", "\n"));
  process.signal(SIGTERM);
  const HostResult batch = process.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(batch.status, 130) << batch.out << batch.err;
  EXPECT_NE(batch.out.find("a.png: interrupted"), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("b.png: not run: interrupted"), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("c.png: not run: interrupted"), std::string::npos) << batch.out;
  EXPECT_NE(batch.err.find("kep-host: interrupted"), std::string::npos) << batch.err;
}

// On a terminal a progress bar counts the images done, unless -q.
TEST(Batch, ProgressBarOnlyOnATerminalAndNotWhenQuiet) {
  TempDir dir;
  write_raster(dir / "a.png", "PNG", 12, 10, 3, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "b.png", "PNG", 10, 12, 3, GDT_Byte, blocky_pattern(255));
  const std::vector<std::string> args = {"batch", "a.png",   "b.png", "--out",
                                         "r",     "--sigma", "2",     "--no-pictures"};
  const HostResult shown = run_host(args, dir.path(), {{}, true});
  EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_NE(shown.err.find("] 0/2 done"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("\r[" + std::string(30, '#') + "] 2/2 done"), std::string::npos)
      << shown.err;
  std::vector<std::string> quiet_args = args;
  quiet_args.push_back("-q");
  const HostResult quiet = run_host(quiet_args, dir.path(), {{}, true});
  EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_NE(quiet.out.find("2 images: 2 segmented, 0 failed"), std::string::npos) << quiet.out;
}

}  // namespace
}  // namespace kep_cli_test

namespace kep_cli_test {
namespace {

// A folder stands for its images: with --recursive its subfolders' too, with
// --include only the names matching; without, what GDAL recognises (no
// side-car or text files, and a folder that is a dataset as one image). The summary has one row per image, and each row
// holds what that run left in its result.json.
struct FolderCase {
  const char* name;
  std::vector<std::string> options;
  const char* summary;
  std::vector<std::string> images;  // expected rows, in order
};
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

const FolderCase kFolderCases[] = {
    {"folder", {}, "s.json", {"in/a.png", "in/b.tif", "in/broken.png", "in/store.zarr"}},
    {"recursive", {"-r"}, "s.csv",
     {"in/a.png", "in/b.tif", "in/broken.png", "in/store.zarr", "in/sub/c.png"}},
    {"include", {"--recursive", "--include", "*.png"}, "s.json",
     {"in/a.png", "in/broken.png", "in/sub/c.png"}},
    {"include_twice", {"--include", "*.tif", "--include", "a.p?g"}, "S.CSV", {"in/a.png", "in/b.tif"}},
};

class BatchFolder : public ::testing::TestWithParam<FolderCase> {};

// The summary's rows as objects: the JSON list, or the CSV's fields by header.
std::vector<nlohmann::json> summary_rows(const std::string& path) {
  const std::string text = read_text(path);
  std::vector<nlohmann::json> rows;
  if (path.size() > 5 && (path.substr(path.size() - 5) == ".json")) {
    for (const auto& row : nlohmann::json::parse(text)) rows.push_back(row);
    return rows;
  }
  std::istringstream lines(text);
  std::string header_line, line;
  std::getline(lines, header_line);
  auto split = [](const std::string& l) {
    std::vector<std::string> fields;
    std::stringstream s(l);
    for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
    if (!l.empty() && l.back() == ',') fields.push_back("");
    return fields;
  };
  const std::vector<std::string> header = split(header_line);
  while (std::getline(lines, line)) {
    const std::vector<std::string> fields = split(line);
    nlohmann::json row;
    for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
    rows.push_back(row);
  }
  return rows;
}

std::string field(const nlohmann::json& row, const char* key) {
  return row[key].is_string() ? row[key].get<std::string>() : row[key].dump();
}

TEST_P(BatchFolder, RowsForTheImagesTaken) {
  const FolderCase& test = GetParam();
  TempDir dir;
  std::filesystem::create_directories(dir / "in/sub");
  write_raster(dir / "in/a.png", "PNG", 12, 10, 3, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "in/b.tif", "GTiff", 10, 12, 1, GDT_UInt16, blocky_pattern(4000));
  write_raster(dir / "in/sub/c.png", "PNG", 9, 7, 3, GDT_Byte, blocky_pattern(255));
  // A folder that is one image (whose array folder GDAL would open too).
  write_raster(dir / "in/store.zarr", "Zarr", 8, 6, 1, GDT_UInt16, blocky_pattern(4000));
  std::ofstream(dir / "in/broken.png", std::ios::binary) << "\x89PNG\r\n\x1a\nnot really";
  std::ofstream(dir / "in/notes.txt") << "not an image\n";
  std::ofstream(dir / "in/a.png.aux.xml") << "<PAMDataset/>\n";
  // b.tif's overviews and mask, TIFFs GDAL recognises (a .msk of 255: no pixel masked).
  write_raster(dir / "in/b.tif.ovr", "GTiff", 5, 6, 1, GDT_UInt16, blocky_pattern(4000));
  write_raster(dir / "in/b.tif.MSK", "GTiff", 10, 12, 1, GDT_Byte,
               [](int, int, int) { return 255.0; });
  std::vector<std::string> args = {"batch", "in", "--out", "r", "--sigma", "2",
                                   "--no-pictures", "--summary", std::string("r/") + test.summary};
  args.insert(args.end(), test.options.begin(), test.options.end());
  const HostResult batch = run_host(args, dir.path());
  const bool broken = std::find(test.images.begin(), test.images.end(), "in/broken.png") !=
                      test.images.end();
  EXPECT_EQ(batch.status, broken ? 1 : 0) << batch.out << batch.err;

  const std::string summary = dir / (std::string("r/") + test.summary);
  const std::vector<nlohmann::json> rows = summary_rows(summary);
  ASSERT_EQ(rows.size(), test.images.size()) << read_text(summary);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const nlohmann::json& row = rows[i];
    EXPECT_EQ(field(row, "image"), test.images[i]);
    const std::string workdir = field(row, "workdir");
    if (test.images[i] == "in/broken.png") {
      EXPECT_EQ(field(row, "status"), "failed");
      EXPECT_NE(field(row, "error").find("cannot read in/broken.png"), std::string::npos);
      continue;
    }
    EXPECT_EQ(field(row, "status"), "ok");
    // The row holds the run's own result.
    EXPECT_EQ(workdir, dir / ("r/" + std::filesystem::path(test.images[i]).stem().string()));
    const nlohmann::json own = nlohmann::json::parse(read_text(workdir + "/result.json"));
    EXPECT_TRUE(own["ok"].get<bool>());
    EXPECT_EQ(field(row, "regions"), own["regions"].dump());
    EXPECT_EQ(field(row, "width"), own["width"].dump());
    EXPECT_EQ(field(row, "sigma"), "2");
    const auto labels = read_label_text(workdir + "/plugins/output/segmentacion.txt");
    EXPECT_EQ(labels.size(), own["height"].get<std::size_t>());
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, BatchFolder, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A run past --timeout is stopped and reported; the others go on.
TEST(Batch, TimedOutRunIsStoppedAndTheBatchGoesOn) {
  TempDir dir;
  write_raster(dir / "wide.png", "PNG", 12, 6, 3, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "tall.png", "PNG", 6, 12, 3, GDT_Byte, blocky_pattern(255));
  const auto start = std::chrono::steady_clock::now();
  const HostResult batch =
      run_host({"batch", "wide.png", "tall.png", "--out", "r", "-j", "2", "--timeout", "10",
                "--plugin", KEP_FAKE_PLUGIN_PATH, "--summary", "r/s.json"},
               dir.path(), {{{"KEP_FAKE_MODE", "slowwide"}}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(batch.status, 1) << batch.out << batch.err;
  EXPECT_NE(row_of(batch.out, "tall.png").find(" ok "), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("wide.png: timed out after 10 s"), std::string::npos) << batch.out;
  const nlohmann::json rows = nlohmann::json::parse(read_text(dir / "r/s.json"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["status"], "timed out");
  EXPECT_EQ(rows[1]["status"], "ok");
  // The stopped run removed its temporary file.
  EXPECT_TRUE(leftover_parts(dir.path()).empty());
}

// Each run of a batch gets a share of the cores and of the memory.
TEST(Batch, RunsShareTheCoresAndTheMemory) {
  TempDir dir;
  for (const char* name : {"a.png", "b.png"})
    write_raster(dir / name, "PNG", 8, 6, 3, GDT_Byte, blocky_pattern(255));
  const HostResult batch = run_host({"batch", "a.png", "b.png", "--out", "r", "-j", "2",
                                     "--sigma", "2", "--no-pictures"},
                                    dir.path());
  ASSERT_EQ(batch.status, 0) << batch.out << batch.err;
  const unsigned cores = kep::base::usable_cpus();
  const nlohmann::json a = nlohmann::json::parse(read_text(dir / "r/a/result.json"));
  EXPECT_EQ(a["threads"].get<unsigned>(), std::max(1u, cores / 2));
  // Asked for, a thread count is passed on as given.
  const HostResult given = run_host({"batch", "a.png", "--out", "g", "--threads", "3",
                                     "--sigma", "2", "--no-pictures"},
                                    dir.path());
  ASSERT_EQ(given.status, 0) << given.out << given.err;
  EXPECT_EQ(nlohmann::json::parse(read_text(dir / "g/a/result.json"))["threads"], 3);
}

}  // namespace
}  // namespace kep_cli_test

namespace kep_cli_test {
namespace {

// A batch never takes what kep-host made (its output folder, a run's
// working directory, a private directory), so that running it again over a
// folder that holds its outputs takes the same images every time.
struct RerunCase {
  const char* name;
  std::vector<std::string> args;  // "in/*": the entries of in, as a shell expands it
  std::vector<std::string> images;
};
void PrintTo(const RerunCase& c, std::ostream* os) { *os << c.name; }

const RerunCase kRerunCases[] = {
    {"out_inside_recursive", {"in", "-r", "--out", "in/out"}, {"in/a.png", "in/sub/b.tif"}},
    {"out_is_the_folder", {"in", "--out", "in"}, {"in/a.png"}},
    {"out_is_the_folder_recursive", {"in", "-r", "--out", "in"}, {"in/a.png", "in/sub/b.tif"}},
    {"shell_glob", {"in/*", "-r", "--out", "in/out"}, {"in/a.png", "in/sub/b.tif"}},
    {"named_outputs",
     {"in/a.png", "in/old/labels.tif", "in/old/plugins/output/RCMG.pgm", "--out", "in/out"},
     {"in/a.png"}},
};

class BatchRerun : public ::testing::TestWithParam<RerunCase> {};

TEST_P(BatchRerun, TakesTheSameImagesEveryTime) {
  const RerunCase& test = GetParam();
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directories(dir / "in/sub");
  write_raster(dir / "in/a.png", "PNG", 12, 10, 3, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "in/sub/b.tif", "GTiff", 10, 12, 1, GDT_Byte, blocky_pattern(255));
  // An earlier run's working directory, and a private directory a killed run left.
  ASSERT_EQ(run_host({"run", "in/a.png", "--workdir", "in/old", "--sigma", "2", "-q"}, dir.path())
                .status,
            0);
  fs::create_directories(dir / "in/.kepAb12Cd");
  std::ofstream(dir / "in/.kepAb12Cd/.kep-host-owner");
  write_raster(dir / "in/.kepAb12Cd/labels.tif", "GTiff", 4, 4, 1, GDT_Byte, blocky_pattern(9));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> args = {"batch", "--sigma", "2", "--summary", "s.json"};
    for (const std::string& arg : test.args) {
      if (arg != "in/*") {
        args.push_back(arg);
        continue;
      }
      std::vector<std::string> entries;
      for (const auto& entry : fs::directory_iterator(dir / "in"))
        if (entry.path().filename().string()[0] != '.')
          entries.push_back("in/" + entry.path().filename().string());
      std::sort(entries.begin(), entries.end());
      args.insert(args.end(), entries.begin(), entries.end());
    }
    const HostResult batch = run_host(args, dir.path());
    ASSERT_EQ(batch.status, 0) << "round " << round << "\n" << batch.out << batch.err;
    std::vector<std::string> images;
    for (const auto& row : nlohmann::json::parse(read_text(dir / "s.json")))
      images.push_back(row["image"].get<std::string>());
    EXPECT_EQ(images, test.images) << "round " << round << "\n" << batch.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, BatchRerun, ::testing::ValuesIn(kRerunCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kep_cli_test

namespace kep_cli_test {
namespace {

// --polygons and --stats give each image its polygons.gpkg and stats.csv in
// its own working directory; both summaries list them, with the working
// directory, as absolute paths.
TEST(Batch, PolygonsAndStatsInEachWorkingDirectory) {
  TempDir dir;
  write_raster(dir / "a.png", "PNG", 12, 10, 3, GDT_Byte, blocky_pattern(255));
  write_raster(dir / "b.tif", "GTiff", 10, 12, 1, GDT_Byte, blocky_pattern(255));
  for (const char* summary : {"s.json", "s.csv"}) {
    const HostResult batch = run_host({"batch", "a.png", "b.tif", "--out", "r", "--sigma", "2",
                                       "--polygons", "--stats", "--summary", summary},
                                      dir.path());
    ASSERT_EQ(batch.status, 0) << batch.out << batch.err;
    const std::vector<nlohmann::json> rows = summary_rows(dir / summary);
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string workdir = dir / (i == 0 ? "r/a" : "r/b");
      const bool json = std::string(summary) == "s.json";
      EXPECT_EQ(field(rows[i], "workdir"), workdir) << summary;
      const nlohmann::json& files = json ? rows[i]["outputs"] : rows[i];
      EXPECT_EQ(field(files, "polygons"), workdir + "/polygons.gpkg") << summary;
      EXPECT_EQ(field(files, "stats"), workdir + "/stats.csv") << summary;
      EXPECT_TRUE(exists(workdir + "/polygons.gpkg"));
      // One line per region, below the header.
      std::istringstream table(read_text(workdir + "/stats.csv"));
      std::size_t lines = 0;
      for (std::string line; std::getline(table, line);) ++lines;
      EXPECT_EQ(lines, std::stoul(field(rows[i], "regions")) + 1) << summary;
    }
  }
}

}  // namespace
}  // namespace kep_cli_test
