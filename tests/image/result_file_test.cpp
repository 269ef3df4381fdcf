#include "image/result_file.h"
#include "image/result_file_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "small_disk.h"
#include "test_support.h"

namespace {

using kep::ResultFile;
using kep::ResultReservation;

// The names in dir that are temporaries (".kep-" and six characters).
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : kep_test::directory_entries(dir))
    if (name.rfind(".kep-", 0) == 0) found.push_back(name);
  return found;
}

// The bytes the file system holds for path.
off_t allocated_bytes(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<off_t>(info.st_blocks) * 512 : -1;
}

// Writes text through the file's stream, as the single-threaded writers do.
bool write_in_order(ResultFile& file, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
}

// Writes text at its offsets, the second half first, as the writers on
// several threads do.
bool write_at_offsets(ResultFile& file, const std::string& text) {
  const int fd = fileno(file.get());
  const std::size_t half = text.size() / 2;
  return ::pwrite(fd, text.data() + half, text.size() - half, static_cast<off_t>(half)) ==
             static_cast<ssize_t>(text.size() - half) &&
         ::pwrite(fd, text.data(), half, 0) == static_cast<ssize_t>(half);
}

struct WriteCase {
  const char* name;
  bool (*write)(ResultFile&, const std::string&);
};
const WriteCase kWriteCases[] = {{"in_order", &write_in_order}, {"at_offsets", &write_at_offsets}};

class ReservedResultFile : public ::testing::TestWithParam<WriteCase> {};

// The writer takes the reserved temporary (it makes none of its own), the
// file holds exactly what was written, and the room the writes left unused
// is given back when it is committed.
TEST_P(ReservedResultFile, TakesTheReservationAndGivesBackWhatItDidNotUse) {
  kep_test::ScopedWorkdir dir(false);
  const off_t reserved = off_t{4} << 20;
  const std::string text(100000, '7');
  ResultReservation reservation;
  ASSERT_TRUE(reservation.reserve("out.txt", reserved));
  const std::vector<std::string> made = temporaries(".");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_GE(allocated_bytes(made[0]), reserved);
  {
    ResultFile file("out.txt");
    ASSERT_NE(file.get(), nullptr) << file.error();
    EXPECT_EQ(temporaries("."), made);
    ASSERT_TRUE(GetParam().write(file, text));
    ASSERT_TRUE(file.commit()) << file.error();
  }
  EXPECT_EQ(kep_test::read_file("out.txt"), text);
  EXPECT_LT(allocated_bytes("out.txt"), reserved / 2);
  EXPECT_TRUE(temporaries(".").empty());
}

INSTANTIATE_TEST_SUITE_P(Writes, ReservedResultFile, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the file a reservation was made for takes it; one no writer took is
// removed with the reservation, and a failed or abandoned write of a
// reserved file leaves neither the file nor its temporary.
TEST(ResultReservationTest, LeavesNothingOfItsOwnBehind) {
  kep_test::ScopedWorkdir dir(false);
  kep_test::write_file("b.txt", "old");
  ASSERT_EQ(::mkdir("d", 0755), 0);
  {
    ResultReservation reservation;
    for (const char* path : {"a.txt", "b.txt", "c.txt", "d"})
      ASSERT_TRUE(reservation.reserve(path, 1 << 16)) << path;
    EXPECT_EQ(temporaries(".").size(), 4u);
    {
      ResultFile other("other.txt");
      ASSERT_NE(other.get(), nullptr);
      EXPECT_EQ(temporaries(".").size(), 5u);  // a temporary of its own
    }
    {
      ResultFile abandoned("a.txt");
      ASSERT_TRUE(write_in_order(abandoned, "never committed"));
    }
    {
      kep_test::ScopedFileSizeLimit limit(8);
      ResultFile failed("b.txt");
      ASSERT_NE(failed.get(), nullptr);
      write_in_order(failed, std::string(64, 'x'));
      EXPECT_FALSE(failed.commit());
      EXPECT_EQ(failed.error(), std::strerror(EFBIG));
    }
    {
      ResultFile directory("d");
      EXPECT_EQ(directory.get(), nullptr);
      EXPECT_EQ(directory.error(), "it is not a regular file");
    }
    EXPECT_EQ(temporaries(".").size(), 2u);  // c.txt's and d's, taken by nobody
  }
  EXPECT_TRUE(temporaries(".").empty());
  EXPECT_EQ(kep_test::directory_entries("."), (std::vector<std::string>{"b.txt", "d"}));
  EXPECT_EQ(kep_test::read_file("b.txt"), "old");
}

// Room that cannot be had is refused with nothing left behind, and the
// writer then makes its own temporary as without a reservation.
TEST(ResultReservationTest, RefusesRoomItCannotHave) {
  kep_test::ScopedWorkdir dir(false);
  ResultReservation reservation;
  EXPECT_FALSE(reservation.reserve("missing/out.txt", 1 << 16));
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  ASSERT_EQ(::mkdir("disk", 0755), 0);
  const kep_test::SmallDisk disk("disk", "64k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why_not();
  EXPECT_FALSE(reservation.reserve("disk/out.txt", off_t{1} << 20));
  EXPECT_TRUE(temporaries("disk").empty());
  ResultFile file("disk/out.txt");
  ASSERT_TRUE(write_in_order(file, "fits"));
  ASSERT_TRUE(file.commit()) << file.error();
  EXPECT_EQ(kep_test::read_file("disk/out.txt"), "fits");
}

// A mapped file: stores in any order land where they are made, the file has
// exactly the mapped size and is complete under its name once committed,
// with no temporary left. Where the room cannot be had (a disk too small,
// mappings refused as on a file system that cannot keep the room), there is
// no mapping, nothing of the attempt is kept, and the writes through the
// stream report the disk's own reason.
TEST(MappedResultFileTest, MapsOnlyWhereTheRoomIsHad) {
  struct MapCase {
    const char* name;
    const char* disk;  // a tmpfs of this size to write to; null: the work directory
    bool refused;
    off_t reserved;  // room reserved ahead for the file (ResultReservation), if any
    std::size_t bytes;
    bool mapped;
    bool fits;
  };
  const MapCase cases[] = {
      {"work_directory", nullptr, false, 0, 3 << 20, true, true},
      {"refused", nullptr, true, 0, 3 << 20, false, true},
      {"tmpfs_with_room", "8m", false, 0, 3 << 20, true, true},
      {"tmpfs_too_small", "1m", false, 0, 3 << 20, false, false},
      {"tmpfs_refused", "8m", true, 0, 3 << 20, false, true},
      // Room reserved ahead: enough, or short and the rest allocated then.
      {"reserved_enough", "8m", false, 4 << 20, 3 << 20, true, true},
      {"reserved_short", "8m", false, 1 << 20, 3 << 20, true, true},
      {"reserved_short_disk_too_small", "2m", false, 1 << 20, 3 << 20, false, false},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    kep_test::ScopedWorkdir dir(false);
    std::string at;
    std::unique_ptr<kep_test::SmallDisk> disk;
    if (c.disk) {
      if (::geteuid() != 0) {
        std::printf("skipped %s: mounting a small tmpfs needs root\n", c.name);
        continue;
      }
      ASSERT_EQ(::mkdir("disk", 0755), 0);
      disk = std::make_unique<kep_test::SmallDisk>("disk", c.disk);
      ASSERT_TRUE(disk->mounted()) << disk->why_not();
      at = "disk/";
    }
    const std::string name = at + "out.bin";
    std::string expected(c.bytes, '\0');
    for (std::size_t i = 0; i < c.bytes; ++i) expected[i] = static_cast<char>(i * 7 + i / 4096);
    const kep::TestingRefusedMappings refusal(c.refused);
    ResultReservation reservation;
    if (c.reserved) {
      ASSERT_TRUE(reservation.reserve(name.c_str(), c.reserved));
    }
    ResultFile file(name.c_str());
    ASSERT_NE(file.get(), nullptr) << file.error();
    char* const mapped = file.map(c.bytes);
    EXPECT_EQ(mapped != nullptr, c.mapped);
    if (mapped) {
      // The upper half first, as a later part may finish first.
      const std::size_t half = c.bytes / 2;
      std::memcpy(mapped + half, expected.data() + half, c.bytes - half);
      std::memcpy(mapped, expected.data(), half);
    } else {
      // Nothing of the attempt stays: the stream writes from an empty file.
      struct stat info {};
      ASSERT_EQ(::fstat(fileno(file.get()), &info), 0);
      EXPECT_EQ(info.st_size, 0);
      if (!write_in_order(file, expected)) file.write_failed(errno);
    }
    EXPECT_EQ(file.commit(), c.fits) << file.error();
    if (c.fits) {
      EXPECT_TRUE(kep_test::read_file(name) == expected) << "file bytes differ";
      EXPECT_LT(allocated_bytes(name), static_cast<off_t>(c.bytes + (1 << 16)));
    } else {
      EXPECT_EQ(file.error(), std::strerror(ENOSPC));
      EXPECT_FALSE(kep_test::file_exists(name));
    }
    EXPECT_TRUE(temporaries(c.disk ? "disk" : ".").empty());
  }
}

}  // namespace
