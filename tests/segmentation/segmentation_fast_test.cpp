// The fast flattening, mean-value image, boundary map and label writers
// against the literal ones, on any number of threads: the same labels and
// bits, the same file bytes, the same notices and results.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "fast_targets.h"
#include "image/result_file_testing.h"
#include "small_disk.h"
#include "segmentation/flatten_cpu.h"
#include "segmentation/flatten_fast.h"
#include "segmentation/label_export_cpu.h"
#include "segmentation/label_export_fast.h"
#include "synthetic_images.h"
#include "test_support.h"

namespace {

enum class Labels {
  kForest,   // labels of a random forest's roots: what a run writes
  kAny,      // any int32, negative and extreme values included
  kOne,      // a single label
};

struct Case {
  const char* name;
  unsigned int N1, N2;
  Labels labels;
};

constexpr Case kCases[] = {
    {"one_pixel", 1, 1, Labels::kForest},     {"one_row", 1, 37, Labels::kForest},
    {"one_column", 37, 1, Labels::kForest},   {"primes", 31, 43, Labels::kForest},
    {"block_minus_one", 15, 9, Labels::kAny}, {"block", 16, 9, Labels::kAny},
    {"block_plus_one", 17, 9, Labels::kAny},  {"single_label", 12, 14, Labels::kOne},
    {"wide", 3, 500, Labels::kAny},           {"large_forest", 211, 307, Labels::kForest},
    {"large_any", 400, 700, Labels::kAny},
    // Long rows: the text in many chunks of 16 rows, formatted by the parts
    // in rounds and written in order.
    {"rows_of_2000", 600, 2000, Labels::kAny},
};

// A forest over n pixels: each pixel's parent has a higher random rank, so
// chains run both up and down in index order.
std::vector<int> random_forest(size_t n, uint64_t seed) {
  kep_test::Lcg rng(seed);
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  for (size_t i = n; i > 1; --i) std::swap(order[i - 1], order[rng.next() % i]);
  std::vector<int> parent(n);
  for (size_t i = 0; i < n; ++i) {
    // order[i] has rank i; its parent is one of the next few ranks, or itself.
    const size_t reach = 1 + rng.next() % 6;
    parent[order[i]] = (i + reach < n && rng.next() % 10) ? order[i + reach] : order[i];
  }
  return parent;
}

// Thread counts: one, a few, primes, more threads than most maps have parts.
constexpr unsigned kThreadCounts[] = {1, 2, 3, 7, 16, 64};

// The thread counts, each with mappings had and refused.
std::vector<std::pair<unsigned, bool>> writer_runs() {
  std::vector<std::pair<unsigned, bool>> runs;
  for (const bool refused : {false, true})
    for (const unsigned threads : kThreadCounts) runs.emplace_back(threads, refused);
  return runs;
}

std::vector<int32_t> make_labels(const Case& c) {
  const size_t n = static_cast<size_t>(c.N1) * c.N2;
  kep_test::Lcg rng(n + 3);
  std::vector<int32_t> v(n);
  switch (c.labels) {
    case Labels::kForest: {
      std::vector<int> f = random_forest(n, 17);
      kep::flatten_forest(f.data(), static_cast<unsigned int>(n));
      std::copy(f.begin(), f.end(), v.begin());
      break;
    }
    case Labels::kAny: {
      const int32_t extremes[] = {INT_MIN, INT_MAX, -1, 0, 9, 10, 99, 100, -100, 255, 256};
      for (int32_t& x : v)
        x = rng.next() % 4 ? extremes[rng.next() % 11] : static_cast<int32_t>(rng.next());
      break;
    }
    case Labels::kOne:
      std::fill(v.begin(), v.end(), 42);
      break;
  }
  return v;
}

struct Written {
  int result;
  std::string file, out, err;
};

template <class Writer>
Written write_with(const Writer& writer, const char* path) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Written w;
  w.result = writer(const_cast<char*>(path));
  w.out = testing::internal::GetCapturedStdout();
  w.err = testing::internal::GetCapturedStderr();
  w.file = kep_test::file_exists(path) ? kep_test::read_file(path) : "<none>";
  return w;
}

void expect_same(const Written& a, const Written& b) {
  EXPECT_EQ(a.result, b.result);
  EXPECT_TRUE(a.file == b.file) << "file bytes differ";
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
}

class SegmentationFastTest : public ::testing::TestWithParam<Case> {};

TEST_P(SegmentationFastTest, LabelFilesAndBoundariesMatchTheLiteralCode) {
  const Case& c = GetParam();
  kep_test::ScopedWorkdir dir;
  std::vector<int32_t> labels = make_labels(c);
  const size_t n = labels.size();
  const Written text =
      write_with([&](char* p) { return exportRAW(labels.data(), c.N1, c.N2, p); }, "literal.txt");
  std::vector<int32_t> lines(n + 1, 7);
  basin2lines(labels.data(), lines.data(), c.N1, c.N2);

  // Each file mapped and filled in place, and written through its stream
  // where no mapping is had.
  for (const auto& [threads, refused] : writer_runs()) {
    SCOPED_TRACE(testing::Message() << threads << " threads" << (refused ? ", no mapping" : ""));
    const kep::TestingRefusedMappings refusal(refused);
    expect_same(text, write_with(
                          [&](char* p) {
                            return kep::exportRAW(kep_test::fast_path(threads), labels.data(), c.N1,
                                                  c.N2, p);
                          },
                          "literal.txt"));

    std::vector<int32_t> fast_lines(n + 1, 7);
    kep::basin2lines(kep_test::fast_path(threads), labels.data(), fast_lines.data(), c.N1, c.N2);
    EXPECT_EQ(lines, fast_lines);  // the sentinel after the map included

    // The writer takes the low byte of whatever the map holds.
    for (std::vector<int32_t>* map : {&lines, &labels}) {
      expect_same(
          write_with([&](char* p) { return exportPGM(map->data(), p, c.N1, c.N2); }, "lines.pgm"),
          write_with(
              [&](char* p) {
                return kep::exportPGM(kep_test::fast_path(threads), map->data(), p, c.N1, c.N2);
              },
              "lines.pgm"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Maps, SegmentationFastTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST(SegmentationFastFailureTest, MissingDirectoryIsReportedAlike) {
  kep_test::ScopedWorkdir dir(false);
  std::vector<int32_t> labels = {3, 1, 4, 1, 5, 9};
  const char* path = "plugins/output/segmentacion.txt";
  expect_same(
      write_with([&](char* p) { return exportRAW(labels.data(), 2, 3, p); }, path),
      write_with(
          [&](char* p) { return kep::exportRAW(kep_test::fast_path(1), labels.data(), 2, 3, p); },
          path));
  expect_same(
      write_with([&](char* p) { return exportPGM(labels.data(), p, 2, 3); }, path),
      write_with(
          [&](char* p) { return kep::exportPGM(kep_test::fast_path(1), labels.data(), p, 2, 3); },
          path));
}

// A disk that fills part way through: the fast writers, on one thread and on
// several (each band written at its offset), fail as the literal ones do and
// leave the file under the name as it was, with no temporary.
TEST(SegmentationFastFailureTest, DiskFullPartWayIsReportedAlike) {
  kep_test::ScopedWorkdir dir(false);
  const Case c{"large_any", 400, 700, Labels::kAny};
  std::vector<int32_t> labels = make_labels(c);
  kep_test::write_file("labels.txt", "old text");
  for (const unsigned threads : {1u, 7u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    Written literal_text, fast_text, literal_image, fast_image;
    {
      kep_test::ScopedFileSizeLimit limit(100000);
      literal_text = write_with([&](char* p) { return exportRAW(labels.data(), c.N1, c.N2, p); },
                                "labels.txt");
      fast_text = write_with(
          [&](char* p) {
            return kep::exportRAW(kep_test::fast_path(threads), labels.data(), c.N1, c.N2, p);
          },
          "labels.txt");
      literal_image = write_with([&](char* p) { return exportPGM(labels.data(), p, c.N1, c.N2); },
                                 "labels.txt");
      fast_image = write_with(
          [&](char* p) {
            return kep::exportPGM(kep_test::fast_path(threads), labels.data(), p, c.N1, c.N2);
          },
          "labels.txt");
    }
    EXPECT_EQ(fast_text.result, 1);
    expect_same(literal_text, fast_text);
    expect_same(literal_image, fast_image);
    EXPECT_EQ(kep_test::read_file("labels.txt"), "old text");
    EXPECT_EQ(kep_test::directory_entries("."), std::vector<std::string>{"labels.txt"});
  }
}

// A disk too small for the files, and one with room: the fast writers on
// one thread and on several (each part storing in place into the mapped
// file where it has the room) write or fail as the literal ones do, and a
// failure leaves no file under the name and no temporary.
TEST(SegmentationFastFailureTest, SmallDiskIsReportedAlike) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const Case c{"large_any", 400, 700, Labels::kAny};  // 2 MB of text
  std::vector<int32_t> labels = make_labels(c);
  for (const char* size : {"1m", "8m"}) {
    SCOPED_TRACE(size);
    kep_test::ScopedWorkdir dir(false);
    ASSERT_EQ(::mkdir("disk", 0755), 0);
    const kep_test::SmallDisk disk("disk", size);
    ASSERT_TRUE(disk.mounted()) << disk.why_not();
    const char* const text = "disk/labels.txt";
    const char* const image = "disk/lines.pgm";
    const Written literal_text = write_with(
        [&](char* p) { return exportRAW(labels.data(), c.N1, c.N2, p); }, text);
    const Written literal_image =
        write_with([&](char* p) { return exportPGM(labels.data(), p, c.N1, c.N2); }, image);
    ASSERT_EQ(literal_text.result, std::string(size) == "1m" ? 1 : 0);
    for (const unsigned threads : {1u, 2u, 7u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      ::unlink(text);
      ::unlink(image);
      expect_same(literal_text, write_with(
                                    [&](char* p) {
                                      return kep::exportRAW(kep_test::fast_path(threads),
                                                            labels.data(), c.N1, c.N2, p);
                                    },
                                    text));
      expect_same(literal_image, write_with(
                                     [&](char* p) {
                                       return kep::exportPGM(kep_test::fast_path(threads),
                                                             labels.data(), p, c.N1, c.N2);
                                     },
                                     image));
      for (const std::string& name : kep_test::directory_entries("disk"))
        EXPECT_NE(name.rfind(".kep-", 0), 0u) << "a temporary was left: " << name;
    }
  }
}

// Forests of several shapes: the fast flattening gives every pixel the root
// the literal pointer jumping gives it.
TEST(FlattenFastTest, EveryPixelGetsTheLiteralRoot) {
  struct Forest {
    const char* name;
    std::vector<int> parent;
  };
  std::vector<Forest> forests;
  forests.push_back({"random", random_forest(300000, 3)});
  // Chains across every part of the work.
  const int chain = 200000;
  std::vector<int> up(chain), down(chain), roots(777);
  for (int p = 0; p < chain; ++p) up[p] = p + 1 < chain ? p + 1 : p;  // ascending chain
  for (int p = 0; p < chain; ++p) down[p] = p > 0 ? p - 1 : 0;        // descending chain
  std::iota(roots.begin(), roots.end(), 0);
  forests.push_back({"ascending_chain", up});
  forests.push_back({"descending_chain", down});
  forests.push_back({"all_roots", roots});
  forests.push_back({"one_pixel", {0}});
  for (const Forest& f : forests) {
    SCOPED_TRACE(f.name);
    const unsigned int n = static_cast<unsigned int>(f.parent.size());
    std::vector<int> literal = f.parent;
    kep::flatten_forest(literal.data(), n);
    std::vector<float> map(f.parent.begin(), f.parent.end());
    int* a = map_to_flatmap(map.data(), n);
    for (const unsigned threads : kThreadCounts) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      std::vector<int> fast = f.parent;
      kep::flatten_forest(kep_test::fast_path(threads), fast.data(), n);
      EXPECT_EQ(literal, fast);
      int* b = kep::map_to_flatmap(kep_test::fast_path(threads), map.data(), n);
      EXPECT_EQ(0, std::memcmp(a, b, n * sizeof(int)));
      std::free(b);
    }
    std::free(a);
  }
}

// The mean-value image of flattened forests (one region, many, every pixel
// its own) on planes of awkward values: the same bits and counts as the
// literal code on any number of threads.
TEST(MeanImageFastTest, EveryRegionGetsTheLiteralMean) {
  struct MeanCase {
    const char* name;
    int N1, N2, K;
    // Parent rank reach of the forest; 0: every pixel a root, -1: one region,
    // -2: runs of one label down the columns, seven regions taking turns,
    // -3: tiles of 13 x 11 pixels, each its own region (labels all over the
    // image, in runs).
    int reach;
  };
  const MeanCase cases[] = {
      {"one_pixel", 1, 1, 1, 3},        {"one_row", 1, 301, 1, 3},
      {"one_column", 301, 1, 2, 3},     {"large", 601, 701, 1, 6},
      {"planes", 31, 37, 3, 2},         {"every_pixel_a_root", 40, 30, 1, 0},
      {"one_region", 90, 111, 1, -1},   {"runs_taking_turns", 97, 53, 2, -2},
      {"tiles", 601, 701, 3, -3},       {"tiles_of_one_plane", 1201, 301, 1, -3},
      // More pixels than a float counts one by one: the count stops at 2^24.
      {"one_region_past_float_counting", 4097, 4097, 1, -1},
  };
  for (const MeanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = static_cast<size_t>(c.N1) * c.N2;
    std::vector<int> flat(n);
    if (c.reach > 0) {
      flat = random_forest(n, n + 5);
      kep::flatten_forest(flat.data(), static_cast<unsigned int>(n));
    } else if (c.reach == 0) {
      std::iota(flat.begin(), flat.end(), 0);
    } else if (c.reach == -1) {
      std::fill(flat.begin(), flat.end(), static_cast<int>(n / 2));
    } else if (c.reach == -3) {
      for (int col = 0; col < c.N2; ++col)
        for (int r = 0; r < c.N1; ++r)
          flat[r + static_cast<size_t>(c.N1) * col] = r - r % 13 + c.N1 * (col - col % 11);
    } else {
      // Runs of 1 to 17 pixels; pixels 0..6 are the roots of the seven regions.
      size_t p = 0;
      for (int run = 0; p < n; ++run)
        for (int i = 0; i < 1 + run * 5 % 17 && p < n; ++i, ++p) flat[p] = run % 7;
      std::iota(flat.begin(), flat.begin() + 7, 0);
    }
    // Values whose float sums depend on the order they are added in.
    std::vector<float> I(n * c.K);
    kep_test::Lcg rng(n);
    for (float& v : I) v = static_cast<float>(rng.uniform() * (rng.next() % 2 ? 1e-3 : 1e4));
    const image_t im{I.data(), c.N1, c.N2, c.K};
    int roots = 0, nonzero = 0;
    const image_t literal = kep::mean_value_image(im, flat.data(), &roots, &nonzero);
    for (const unsigned threads : kThreadCounts) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      int fast_roots = -1, fast_nonzero = -1;
      const image_t fast = kep::mean_value_image(kep_test::fast_path(threads), im, flat.data(),
                                                 &fast_roots, &fast_nonzero);
      EXPECT_EQ(0, std::memcmp(literal.I, fast.I, n * c.K * sizeof(float)));
      EXPECT_EQ(fast_roots, roots);
      EXPECT_EQ(fast_nonzero, nonzero);
      std::free(fast.I);
    }
    std::free(literal.I);
  }
}

}  // namespace
