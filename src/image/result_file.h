// A result file written as a whole or not at all: the bytes go to a new file
// under a short temporary name in the target's directory, which is renamed
// over the target once complete and closed. A link planted at the target's
// name is replaced by the rename, never followed; a stale temporary of an
// earlier run is never reused (every temporary is created new, O_EXCL).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kep {

class ResultFile {
 public:
  // Creates the temporary beside path. get() is null when that fails or
  // when path names something other than a regular file or a link (a
  // directory or a device would be replaced by the rename); error() says why.
  explicit ResultFile(const char* path);
  // An uncommitted file is closed and its temporary removed.
  ~ResultFile();
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  std::FILE* get() const { return file_; }
  // Notes that a write to get() failed with error_number (errno, taken at
  // once: the stream keeps only that some write failed); commit then fails
  // with its reason.
  void write_failed(int error_number);
  // The file's first `bytes` bytes mapped for writing, for writers on
  // several threads that store their parts in place at once (writes to one
  // file take its lock one at a time). The file takes that size, and its
  // room is allocated on its file system first, where allocated room is
  // all a store needs (tmpfs, ext4, XFS): no store into the mapping can
  // fault for want of space. Null when that cannot be had (no such file
  // system, no space, no mapping): the bytes then go through get() as
  // before, whose writes report why they fail. Only before anything is
  // written; commit unmaps it.
  char* map(std::size_t bytes);
  // Lets go of the mapped pages that lie wholly inside [begin, begin +
  // bytes), a part of the mapping whose bytes are all stored (they stay in
  // the file): each part's thread then unmaps its own pages, at once with
  // the others, rather than commit all of them on one.
  static void release_stored(char* begin, std::size_t bytes);
  // Unmaps the file, closes it and renames it over the target (a reserved
  // temporary first gives back the room its writes left unused). False, with the
  // temporary removed and the target as it was, when a write, the close or
  // the rename failed.
  bool commit();
  // Why the file could not be created or committed, in the system's words
  // ("No space left on device"), or "it is not a regular file".
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string temp_;
  std::FILE* file_ = nullptr;
  int write_errno_ = 0;
  bool reserved_ = false;  // room may be allocated past the end: a reservation's, map's
  off_t room_ = 0;         // the bytes allocated ahead from the start (a reservation's)
  void* mapping_ = nullptr;
  std::size_t mapped_bytes_ = 0;
  std::string error_;
};

// Writes header and then the `bytes` bytes fill(out) makes at out to file,
// open and not yet written: fill makes them in place in the mapped file
// where file maps (ResultFile::map), else in a buffer of their own written
// after the header. False when no buffer can be had; a failed write is
// noted on file, whose commit fails with its reason.
bool write_filled(ResultFile& file, const std::string& header, std::size_t bytes,
                  const std::function<void(unsigned char* out)>& fill);

// Room set aside ahead for result files. For each path, reserve() makes the
// temporary a ResultFile would make beside it and allocates bytes for it on
// its file system (fallocate, the size left at 0), so that the writes that
// fill it later allocate nothing while they hold the file's write lock (on
// tmpfs the allocation is most of a write's time). While a reservation is in
// force (at most one at a time: the run's), the ResultFile made for one of
// its paths takes that temporary instead of making one; its destructor
// removes the temporaries no ResultFile took.
class ResultReservation {
 public:
  ResultReservation();
  ~ResultReservation();
  ResultReservation(const ResultReservation&) = delete;
  ResultReservation& operator=(const ResultReservation&) = delete;

  // Reserves bytes for the file path. False, with nothing left behind, when
  // the temporary cannot be made or the room cannot be had (no space, no
  // fallocate on that file system): its writer then makes its own.
  bool reserve(const char* path, off_t bytes);

 private:
  friend class ResultFile;
  struct Temporary {
    std::string path, temp;
    int fd;
    off_t bytes;
  };
  // The temporary reserved for path, given up by the reservation in force:
  // its descriptor (-1 for none), name and room.
  static int take(const std::string& path, std::string& temp, off_t& room);
  std::vector<Temporary> temporaries_;
};

// Moves the file or link at path out of the way, to a new temporary name
// beside it (replacing nothing there), so that it can be removed later. The
// new name; empty, with nothing moved, when it could not be moved.
std::string set_aside(const char* path);

}  // namespace kep
