// Runs that cannot lie, through the dlopen-ed plug-in: a link planted at a
// result name is replaced, never written through; a failed save of the
// gradient fails the run even with an older gradient in place; a call that
// overlaps a running one is refused; stale temporaries of a killed run do not
// matter, an earlier run's files are gone when run returns; a full disk under each result file fails the run, naming the file,
// with no file cut short under a final name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_services.h"
#include "kep_plugin.h"
#include "plugin_fixture.h"
#include "synthetic_images.h"
#include "test_support.h"

namespace {

using kep_test::plugin;

constexpr uint32_t kW = 9, kH = 7, kBands = 3;
const char kGradient[] = "plugins/output/RCMG.pgm";
const char* const kResults[] = {"plugins/output/segmentacion.txt", "plugins/output/lineasKEP.pgm",
                                "plugins/output/RCMG-cpu.pnm"};

struct Outcome {
  guint32 status = 0;
  std::vector<std::string> messages;
  std::string out, err;
  bool labels_untouched = true;
};

// One run on the same image; labels start as a sentinel array.
Outcome run_once() {
  auto image = kep_test::make_host_image(kW, kH, kBands, PV, kep_test::photo_like(kW, kH, kBands, 3));
  auto block = kep_test::parameter_block("2", "2");
  guint32* sentinel = static_cast<guint32*>(std::malloc(sizeof(guint32)));
  *sentinel = 0xFEEDu;
  guint32* labels = sentinel;
  Outcome outcome;
  {
    kep_test::MessageCapture capture;
    kep_test::StreamCapture out(&stdout), err(&stderr);
    outcome.status = plugin().run(image.get(), nullptr, nullptr, nullptr, &labels, block.data());
    outcome.messages = capture.messages();
    outcome.out = out.text();
    outcome.err = err.text();
  }
  outcome.labels_untouched = labels == sentinel && *sentinel == 0xFEEDu;
  std::free(labels);  // on success the plug-in has released the sentinel itself
  return outcome;
}

const std::string& last(const Outcome& o) {
  static const std::string none;
  return o.messages.empty() ? none : o.messages.back();
}

// The four files of a good run of the test image, made once.
const std::vector<std::string>& reference_files() {
  static const std::vector<std::string> files = [] {
    kep_test::ScopedWorkdir dir;
    EXPECT_EQ(run_once().status, 0u);
    std::vector<std::string> f = {kep_test::read_file(kGradient)};
    for (const char* name : kResults) f.push_back(kep_test::read_file(name));
    return f;
  }();
  return files;
}

void expect_reference_results() {
  const auto& reference = reference_files();
  EXPECT_EQ(kep_test::read_file(kGradient), reference[0]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kep_test::read_file(kResults[i]), reference[i + 1]) << kResults[i];
}

bool is_regular_file(const char* path) {
  struct stat info {};
  return ::lstat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// What may be in plugins/output besides the four files: nothing.
std::vector<std::string> strays() {
  std::vector<std::string> names;
  for (const std::string& name : kep_test::directory_entries("plugins/output"))
    if (name != "RCMG.pgm" && name != "segmentacion.txt" && name != "lineasKEP.pgm" &&
        name != "RCMG-cpu.pnm")
      names.push_back(name);
  return names;
}

// Links ----------------------------------------------------------------------

enum class Link { kSymbolic, kHard, kDangling };
struct LinkCase {
  const char* name;
  const char* result;
  Link link;
};

class PlantedLinkTest : public testing::TestWithParam<LinkCase> {};

TEST_P(PlantedLinkTest, IsReplacedNeverFollowed) {
  const LinkCase& c = GetParam();
  kep_test::ScopedWorkdir dir;
  reference_files();
  const std::string target = dir.path() + "/target";
  if (c.link != Link::kDangling) kep_test::write_file(target, "precious");
  if (c.link == Link::kHard)
    ASSERT_EQ(::link(target.c_str(), c.result), 0);
  else
    ASSERT_EQ(::symlink(target.c_str(), c.result), 0);
  const Outcome out = run_once();
  ASSERT_EQ(out.status, 0u) << last(out);
  // A result name now holds the result; the host's temporary has gone.
  if (std::string(c.result).find(".part") == std::string::npos)
    EXPECT_TRUE(is_regular_file(c.result));
  else
    EXPECT_FALSE(kep_test::file_exists(c.result));
  expect_reference_results();
  if (c.link == Link::kDangling)
    EXPECT_FALSE(kep_test::file_exists(target));
  else
    EXPECT_EQ(kep_test::read_file(target), "precious");
  EXPECT_TRUE(strays().empty());
}

const LinkCase kLinkCases[] = {
    {"symlink_at_labels_text", "plugins/output/segmentacion.txt", Link::kSymbolic},
    {"hard_link_at_labels_text", "plugins/output/segmentacion.txt", Link::kHard},
    {"dangling_link_at_labels_text", "plugins/output/segmentacion.txt", Link::kDangling},
    {"symlink_at_boundaries", "plugins/output/lineasKEP.pgm", Link::kSymbolic},
    {"hard_link_at_boundaries", "plugins/output/lineasKEP.pgm", Link::kHard},
    {"dangling_link_at_boundaries", "plugins/output/lineasKEP.pgm", Link::kDangling},
    {"symlink_at_mean_image", "plugins/output/RCMG-cpu.pnm", Link::kSymbolic},
    {"hard_link_at_mean_image", "plugins/output/RCMG-cpu.pnm", Link::kHard},
    {"dangling_link_at_mean_image", "plugins/output/RCMG-cpu.pnm", Link::kDangling},
    {"symlink_at_gradient", "plugins/output/RCMG.pgm", Link::kSymbolic},
    {"hard_link_at_gradient", "plugins/output/RCMG.pgm", Link::kHard},
    {"symlink_at_gradient_temporary", "plugins/output/RCMG.pgm.part", Link::kSymbolic},
    {"hard_link_at_gradient_temporary", "plugins/output/RCMG.pgm.part", Link::kHard},
};
INSTANTIATE_TEST_SUITE_P(Names, PlantedLinkTest, testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Stale files of a killed run -------------------------------------------------

TEST(StaleFilesTest, TemporariesOfAKilledRunDoNotMatter) {
  kep_test::ScopedWorkdir dir;
  reference_files();
  // What a run killed while writing leaves: temporaries cut short, and the
  // result files of an older run.
  kep_test::write_file("plugins/output/RCMG.pgm.part", "P5\n9 7\n255\n\x01\x02");
  kep_test::write_file("plugins/output/.kep-a1b2c3", "0 0 0 ");
  for (const char* name : kResults) kep_test::write_file(name, "old");
  const Outcome out = run_once();
  ASSERT_EQ(out.status, 0u) << last(out);
  expect_reference_results();
  EXPECT_EQ(strays(), (std::vector<std::string>{".kep-a1b2c3"}));  // not ours to remove
}

// An earlier run's large files are gone when run returns, on any number of
// threads (on several they are moved aside and removed while the run goes
// on), and a hard link among them leaves its other name's bytes alone.
TEST(StaleFilesTest, LargeEarlierFilesAreGoneWhenTheRunReturns) {
  const std::string big(3u << 20, '7');
  for (const char* threads : {"1", "2", "7"}) {
    kep_test::ScopedWorkdir dir;
    reference_files();
    const std::string precious = dir.path() + "/precious";
    kep_test::write_file(precious, big);
    ASSERT_EQ(::link(precious.c_str(), kResults[2]), 0);
    kep_test::write_file(kGradient, big);
    kep_test::write_file(kResults[0], big);
    kep_test::write_file(kResults[1], big);
    setenv("KEP_THREADS", threads, 1);
    const Outcome out = run_once();
    unsetenv("KEP_THREADS");
    ASSERT_EQ(out.status, 0u) << last(out);
    expect_reference_results();
    EXPECT_TRUE(strays().empty()) << threads << " threads";
    EXPECT_EQ(kep_test::read_file(precious), big);
  }
}

// The gradient save --------------------------------------------------------------

struct SaveCase {
  const char* name;
  const char* host_reason;  // what the host's writer reports; "" for success
  bool writes;              // whether it writes the file it was asked to
  const char* fragment;
};

class FailedSaveTest : public testing::TestWithParam<SaveCase> {};

TEST_P(FailedSaveTest, OlderGradientIsNeverSegmented) {
  const SaveCase& c = GetParam();
  kep_test::ScopedWorkdir dir;
  const auto& reference = reference_files();
  // An older run's files, of the same size: a run that read them back
  // would succeed with the older image's labels.
  kep_test::write_file(kGradient, reference[0]);
  for (int i = 0; i < 3; ++i) kep_test::write_file(kResults[i], reference[i + 1]);
  host_services::set_pgm_writer([&](const std::string& path, const uint8_t* data, uint32_t W,
                                    uint32_t H, const std::string& a, const std::string& b) {
    if (c.writes) host_services::write_pgm(path, data, W, H, a, b);
    return std::string(c.host_reason);
  });
  const Outcome out = run_once();
  host_services::set_pgm_writer({});
  EXPECT_EQ(out.status, static_cast<guint32>(KEP_RESULT_FILE_ERROR));
  EXPECT_EQ(last(out), std::string("KEP error: ") + c.fragment + "\n");
  EXPECT_TRUE(out.labels_untouched);
  for (const auto& m : out.messages) EXPECT_NE(m, "Mode: cpu\n");
  EXPECT_EQ(kep_test::file_exists(kGradient), c.writes);
  for (const char* name : kResults) EXPECT_FALSE(kep_test::file_exists(name)) << name;
}

const SaveCase kSaveCases[] = {
    {"host_reports_failure", "disk on fire", false,
     "the host could not save the gradient file plugins/output/RCMG.pgm: disk on fire"},
    {"host_writes_but_reports_failure", "checksum mismatch", true,
     "the host could not save the gradient file plugins/output/RCMG.pgm: checksum mismatch"},
    {"host_claims_success_without_writing", "", false,
     "could not open the gradient file plugins/output/RCMG.pgm"},
};
INSTANTIATE_TEST_SUITE_P(Savers, FailedSaveTest, testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Overlapping calls ------------------------------------------------------------

TEST(OverlapTest, SecondCallWhileOneRunsIsRefusedAndTouchesNothing) {
  kep_test::ScopedWorkdir dir;
  reference_files();
  // One sink for both threads, each message with the thread that sent it.
  std::mutex sink_mutex;
  std::vector<std::pair<std::thread::id, std::string>> messages;
  host_services::set_message_sink([&](const char* text) {
    std::lock_guard<std::mutex> lock(sink_mutex);
    messages.emplace_back(std::this_thread::get_id(), text);
  });
  // The first run is held inside the host's save until the second call has
  // returned.
  std::mutex mutex;
  std::condition_variable changed;
  bool first_inside = false, second_done = false;
  host_services::set_pgm_writer([&](const std::string& path, const uint8_t* data, uint32_t W,
                                    uint32_t H, const std::string& a, const std::string& b) {
    std::unique_lock<std::mutex> lock(mutex);
    first_inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return second_done; });
    return host_services::write_pgm(path, data, W, H, a, b);
  });
  auto first_image =
      kep_test::make_host_image(kW, kH, kBands, PV, kep_test::photo_like(kW, kH, kBands, 3));
  auto block = kep_test::parameter_block("2", "2");
  guint32* first_labels = nullptr;
  guint32 first_status = 99;
  std::thread runner([&] {
    auto first_block = block;
    first_status = plugin().run(first_image.get(), nullptr, nullptr, nullptr, &first_labels,
                                first_block.data());
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return first_inside; });
  }
  char* const message_buffer = *plugin().mensaje;
  const std::string buffer_text(message_buffer, KEP_MESSAGE_BUFFER_SIZE);
  auto image = kep_test::make_host_image(4, 4, 1, PV, std::vector<double>(16, 3.0));
  guint32 sentinel = 0xFEEDu;
  guint32* labels = &sentinel;
  const guint32 status = plugin().run(image.get(), nullptr, nullptr, nullptr, &labels, block.data());
  std::vector<std::string> second_messages;
  {
    std::lock_guard<std::mutex> lock(sink_mutex);
    for (const auto& [thread, text] : messages)
      if (thread == std::this_thread::get_id()) second_messages.push_back(text);
  }
  EXPECT_EQ(status, static_cast<guint32>(KEP_RESULT_BUSY));
  EXPECT_EQ(second_messages,
            std::vector<std::string>{"KEP error: run was called while another call of run is "
                                     "still running; calls must not overlap\n"});
  EXPECT_EQ(labels, &sentinel);
  EXPECT_EQ(sentinel, 0xFEEDu);
  EXPECT_EQ(*plugin().mensaje, message_buffer);
  EXPECT_EQ(std::string(message_buffer, KEP_MESSAGE_BUFFER_SIZE), buffer_text);
  // The host image was neither converted nor scaled.
  EXPECT_EQ(get_image_data_type(image.get()), PV);
  EXPECT_EQ(std::vector<double>(get_image_data(image.get()), get_image_data(image.get()) + 16),
            std::vector<double>(16, 3.0));
  EXPECT_FALSE(kep_test::file_exists(kResults[0]));
  {
    std::lock_guard<std::mutex> lock(mutex);
    second_done = true;
  }
  changed.notify_all();
  runner.join();
  host_services::set_pgm_writer({});
  host_services::set_message_sink({});
  EXPECT_EQ(first_status, 0u);
  EXPECT_NE(first_labels, nullptr);
  std::free(first_labels);
  expect_reference_results();
  // The flag is released: the next call runs.
  EXPECT_EQ(run_once().status, 0u);
}

// A full disk ------------------------------------------------------------------

struct FullDiskCase {
  const char* name;
  const char* result;      // the file that does not fit
  const char* full_after;  // the disk fills once this text has been printed; null: at once
  const char* threads;     // KEP_THREADS (on more than one the label text has a thread of its own)
};

class FullDiskTest : public testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDiskTest, FailsNamingTheFileAndCutsNoFileShort) {
  const FullDiskCase& c = GetParam();
  kep_test::ScopedEnv threads("KEP_THREADS", c.threads);
  kep_test::ScopedWorkdir dir;
  const auto& reference = reference_files();
  // Files beyond 16 bytes cannot be written once the disk is full; the
  // gradient is saved before.
  kep_test::ScopedFileSizeLimit limit(16, false);
  host_services::set_pgm_writer([&](const std::string& path, const uint8_t* data, uint32_t W,
                                    uint32_t H, const std::string& a, const std::string& b) {
    const std::string reason = host_services::write_pgm(path, data, W, H, a, b);
    if (!c.full_after) limit.arm();
    return reason;
  });
  auto image = kep_test::make_host_image(kW, kH, kBands, PV, kep_test::photo_like(kW, kH, kBands, 3));
  auto block = kep_test::parameter_block("2", "2");
  guint32* labels = nullptr;
  guint32 status;
  std::vector<std::string> messages;
  std::string err;
  {
    kep_test::MessageCapture capture;
    kep_test::StreamCapture out(&stdout, [&](const std::string& text) {
      if (c.full_after && text.find(c.full_after) != std::string::npos) limit.arm();
    });
    kep_test::StreamCapture error(&stderr);
    status = plugin().run(image.get(), nullptr, nullptr, nullptr, &labels, block.data());
    messages = capture.messages();
    err = error.text();
  }
  host_services::set_pgm_writer({});
  EXPECT_EQ(status, static_cast<guint32>(KEP_RESULT_FILE_ERROR));
  EXPECT_EQ(labels, nullptr);
  ASSERT_FALSE(messages.empty());
  // It names the file and the system's reason (past the file-size limit: EFBIG).
  const std::string& last = messages.back();
  const std::string reason = std::string(": ") + std::strerror(EFBIG) + "\n";
  EXPECT_EQ(last.rfind("KEP error: could not write " + std::string(c.result) + ": ", 0), 0u)
      << last;
  EXPECT_TRUE(last.size() > reason.size() &&
              last.compare(last.size() - reason.size(), reason.size(), reason) == 0)
      << last;
  // The files before the one that failed are complete; it and the ones after
  // it are absent; no temporary is left.
  bool reached = false;
  for (int i = 0; i < 3; ++i) {
    reached = reached || std::string(kResults[i]) == c.result;
    if (reached)
      EXPECT_FALSE(kep_test::file_exists(kResults[i])) << kResults[i];
    else
      EXPECT_EQ(kep_test::read_file(kResults[i]), reference[i + 1]) << kResults[i];
  }
  EXPECT_TRUE(strays().empty()) << strays().front();
  if (std::string(c.result) != kResults[2]) {
    EXPECT_EQ(err, std::string("Failed to save data to file: ") + c.result + "\n");
  }
}

const FullDiskCase kFullDiskCases[] = {
    {"labels_text", "plugins/output/segmentacion.txt", nullptr, nullptr},
    {"boundaries", "plugins/output/lineasKEP.pgm", "(INFO) Saved 'plugins/output/segmentacion.txt'",
     nullptr},
    {"mean_image", "plugins/output/RCMG-cpu.pnm", "Roots: ", nullptr},
    {"labels_text_threads", "plugins/output/segmentacion.txt", nullptr, "4"},
    {"boundaries_threads", "plugins/output/lineasKEP.pgm",
     "(INFO) Saved 'plugins/output/segmentacion.txt'", "4"},
    {"mean_image_threads", "plugins/output/RCMG-cpu.pnm", "Roots: ", "4"},
};
INSTANTIATE_TEST_SUITE_P(Files, FullDiskTest, testing::ValuesIn(kFullDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
