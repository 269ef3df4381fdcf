#include "image/result_file.h"
#include "image/result_file_testing.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/large_array.h"

namespace kep {
namespace {

// Six characters that differ between calls and processes: the name needs
// only to be new, O_EXCL makes sure it is.
std::string random_suffix() {
  static std::atomic<uint64_t> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               (static_cast<uint64_t>(getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 29;
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(6, 'a');
  for (char& ch : suffix) {
    ch = kAlphabet[x % 36];
    x /= 36;
  }
  return suffix;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

// A new temporary beside path, opened for writing (and reading, which a
// writable mapping needs): its descriptor and name, or -1 with errno set.
int create_temporary(const std::string& path, std::string& temp) {
  const std::string dir = directory_of(path);
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = dir + ".kep-" + random_suffix();
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Gives back the room reserved past the end of the file open at fd (a
// truncation to its own size); 0, or the errno of the failure.
int release_unused_room(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || ::ftruncate(fd, info.st_size) != 0) return errno ? errno : EIO;
  return 0;
}

std::atomic<bool>& mappings_refused() {
  static std::atomic<bool> refused{false};
  return refused;
}

// Whether the file open at fd lies on a file system where room allocated
// ahead (fallocate) is all a store through a mapping needs: memory (tmpfs)
// or one that allocates no block for a store into an allocated range. A
// copy-on-write one (btrfs) allocates anew, and a mapped store that finds
// no room raises SIGBUS.
bool room_suffices_for_stores(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case TMPFS_MAGIC:
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike; fallocate needs ext4's extents
    case XFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The reservation in force, and the lock its temporaries are taken under
// (writers on several threads may ask at once).
std::mutex& reservation_lock() {
  static std::mutex lock;
  return lock;
}
ResultReservation*& reservation_in_force() {
  static ResultReservation* current = nullptr;
  return current;
}

}  // namespace

ResultReservation::ResultReservation() {
  const std::lock_guard<std::mutex> hold(reservation_lock());
  if (!reservation_in_force()) reservation_in_force() = this;
}

ResultReservation::~ResultReservation() {
  const std::lock_guard<std::mutex> hold(reservation_lock());
  if (reservation_in_force() == this) reservation_in_force() = nullptr;
  for (const Temporary& t : temporaries_) {
    ::close(t.fd);
    ::unlink(t.temp.c_str());
  }
}

bool ResultReservation::reserve(const char* path, off_t bytes) {
  Temporary t{path, std::string(), -1, bytes};
  t.fd = create_temporary(t.path, t.temp);
  if (t.fd < 0) return false;
  if (::fallocate(t.fd, FALLOC_FL_KEEP_SIZE, 0, bytes) != 0) {
    ::close(t.fd);
    ::unlink(t.temp.c_str());
    return false;
  }
  const std::lock_guard<std::mutex> hold(reservation_lock());
  try {
    temporaries_.push_back(t);
  } catch (...) {
    ::close(t.fd);
    ::unlink(t.temp.c_str());
    return false;
  }
  return true;
}

int ResultReservation::take(const std::string& path, std::string& temp, off_t& room) {
  const std::lock_guard<std::mutex> hold(reservation_lock());
  ResultReservation* const current = reservation_in_force();
  if (!current) return -1;
  std::vector<Temporary>& list = current->temporaries_;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->path != path) continue;
    const int fd = it->fd;
    room = it->bytes;
    temp.swap(it->temp);
    list.erase(it);
    return fd;
  }
  return -1;
}

std::string set_aside(const char* path) {
  const std::string dir = directory_of(path);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = dir + ".kep-" + random_suffix();
    if (::renameat2(AT_FDCWD, path, AT_FDCWD, temp.c_str(), RENAME_NOREPLACE) == 0) return temp;
    if (errno != EEXIST) break;
  }
  return std::string();
}

ResultFile::ResultFile(const char* path) : path_(path) {
  struct stat info {};
  if (::lstat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    error_ = "it is not a regular file";
    return;
  }
  int fd = ResultReservation::take(path_, temp_, room_);
  reserved_ = fd >= 0;
  if (!reserved_) fd = create_temporary(path_, temp_);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return;
  }
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    error_ = std::strerror(errno);
    ::close(fd);
    ::unlink(temp_.c_str());
  }
}

ResultFile::~ResultFile() {
  if (mapping_) ::munmap(mapping_, mapped_bytes_);
  if (!file_) return;
  std::fclose(file_);
  ::unlink(temp_.c_str());
}

void ResultFile::write_failed(int error_number) {
  if (!write_errno_) write_errno_ = error_number ? error_number : EIO;
}

char* ResultFile::map(std::size_t bytes) {
  if (!file_ || mapping_ || bytes == 0 || mappings_refused()) return nullptr;
  const int fd = fileno(file_);
  if (!room_suffices_for_stores(fd)) return nullptr;
  // Room reserved ahead needs only the size (allocating it again would walk
  // every page); else it is allocated now, and an allocation that fails
  // part way may keep what it had, given back by commit.
  const off_t size = static_cast<off_t>(bytes);
  const bool had = size <= room_;
  reserved_ = true;
  if ((had ? ::ftruncate(fd, size) : ::fallocate(fd, 0, 0, size)) != 0) return nullptr;
  void* const p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    // Back to an empty file for the writes through get().
    if (::ftruncate(fd, 0) != 0) write_failed(errno);
    return nullptr;
  }
  mapping_ = p;
  mapped_bytes_ = bytes;
  return static_cast<char*>(p);
}

void ResultFile::release_stored(char* begin, std::size_t bytes) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(page - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

bool ResultFile::commit() {
  if (!file_) return false;
  if (mapping_) {
    ::munmap(mapping_, mapped_bytes_);
    mapping_ = nullptr;
  }
  // The reason of a failed write: the one noted, else the flush's (what is
  // still buffered fails again there), else unknown (EIO).
  int error = write_errno_;
  errno = 0;
  if (!error && std::fflush(file_) != 0) error = errno ? errno : EIO;
  if (!error && std::ferror(file_)) error = EIO;
  if (!error && reserved_) error = release_unused_room(fileno(file_));
  std::FILE* file = file_;
  file_ = nullptr;
  if (std::fclose(file) != 0 && !error) error = errno ? errno : EIO;
  if (!error && std::rename(temp_.c_str(), path_.c_str()) != 0) error = errno;
  if (!error) return true;
  error_ = std::strerror(error);
  ::unlink(temp_.c_str());
  return false;
}

bool write_filled(ResultFile& file, const std::string& header, std::size_t bytes,
                  const std::function<void(unsigned char* out)>& fill) {
  if (char* const mapped = file.map(header.size() + bytes)) {
    std::memcpy(mapped, header.data(), header.size());
    fill(reinterpret_cast<unsigned char*>(mapped) + header.size());
    return true;
  }
  const base::LargeArray<unsigned char> buffer = base::large_array<unsigned char>(bytes, false);
  if (!buffer) return false;
  fill(buffer.get());
  if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size() ||
      std::fwrite(buffer.get(), 1, bytes, file.get()) != bytes)
    file.write_failed(errno);
  return true;
}

void testing_refuse_mappings(bool refuse) { mappings_refused() = refuse; }

}  // namespace kep
