// Items sorted in bounded memory: held while they fit in the memory given;
// beyond it, each bufferful is sorted into a run at the end of a private
// scratch file (scratch_file.h), and the runs are merged as they are read
// back, first in passes of as many runs as the memory reads at once while
// more remain. Below the memory nothing touches the disk. The sort is
// stable: items Less finds equivalent come out in the order they were
// pushed (each run sorted stably, the earlier run first among equals). The
// items' bytes go to the file as they are, so T is trivially copyable.
// Sorting a bufferful takes as much again for a moment (std::stable_sort's
// buffer): the memory given is twice the items held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "scratch_file.h"

namespace kep_host {

template <class T, class Less>
class ExternalSort {
  static_assert(std::is_trivially_copyable_v<T>, "the items' bytes go to a file");

 public:
  // Sorts in about `memory` bytes (a few items at least), its runs in
  // scratch files in folder named stem-XXXXXX; what names them in failures.
  // Holds memory / 2 bytes of items.
  ExternalSort(std::string folder, std::string stem, std::string what, std::size_t memory,
               Less less = Less())
      : folder_(std::move(folder)),
        stem_(std::move(stem)),
        what_(std::move(what)),
        memory_(memory),
        capacity_(std::max<std::size_t>(memory / 2 / sizeof(T), kMinItems)),
        less_(less) {}

  // Makes room ahead for count items, as many as the memory holds at most.
  void reserve(uint64_t count) {
    held_.reserve(static_cast<std::size_t>(std::min<uint64_t>(count, capacity_)));
  }

  void push(const T& item) {
    if (held_.size() == capacity_) spill();
    if (held_.size() == held_.capacity())
      held_.reserve(std::min(capacity_, std::max<std::size_t>(2 * held_.size(), 1024)));
    held_.push_back(item);
    ++size_;
  }

  // The items pushed.
  uint64_t size() const { return size_; }
  // Whether any went to the disk.
  bool spilled() const { return file_ != nullptr; }

  // Ends the pushing; next() then gives the items in order. Throws Failure
  // naming the scratch file.
  void finish() {
    if (!file_) {
      std::stable_sort(held_.begin(), held_.end(), less_);
      return;
    }
    if (!held_.empty()) spill();
    std::vector<T>().swap(held_);
    while (runs_.size() > fan_in()) merge_pass();
    merger_ = std::make_unique<Merger>(*file_, runs_, block_items(runs_.size()), less_);
  }

  // Sets item to the next in order; false after the last, when what the
  // sort held (its memory, its file) is let go. Throws Failure.
  bool next(T& item) {
    const bool more = merger_ ? merger_->next(item) : at_ < held_.size();
    if (!merger_ && more) item = held_[at_++];
    if (!more) {
      merger_.reset();
      file_.reset();
      std::vector<T>().swap(held_);
    }
    return more;
  }

 private:
  static constexpr std::size_t kMinItems = 3;
  // The least a run is read by, when many are merged at once.
  static constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

  // A stretch of the file: count items from offset on.
  struct Run {
    uint64_t offset = 0, count = 0;
  };

  // The runs merged: each read a block at a time, the one whose next item
  // comes first taken from a heap.
  class Merger {
   public:
    Merger(const ScratchFile& file, const std::vector<Run>& runs, std::size_t block, Less less)
        : file_(file), less_(less), cursors_(runs.size()) {
      for (std::size_t r = 0; r < runs.size(); ++r) {
        cursors_[r].rest = runs[r];
        cursors_[r].block.resize(static_cast<std::size_t>(std::min<uint64_t>(block, runs[r].count)));
        if (refill(cursors_[r])) heap_.push_back(r);
      }
      std::make_heap(heap_.begin(), heap_.end(), later());
    }

    bool next(T& item) {
      if (heap_.empty()) return false;
      std::pop_heap(heap_.begin(), heap_.end(), later());
      Cursor& cursor = cursors_[heap_.back()];
      item = cursor.block[cursor.at++];
      if (cursor.at < cursor.filled || refill(cursor))
        std::push_heap(heap_.begin(), heap_.end(), later());
      else
        heap_.pop_back();
      return true;
    }

   private:
    struct Cursor {
      Run rest;  // what is still in the file
      std::vector<T> block;
      std::size_t at = 0, filled = 0;
    };
    // Reads the cursor's next block; false when its run is spent.
    bool refill(Cursor& cursor) {
      cursor.filled = static_cast<std::size_t>(
          std::min<uint64_t>(cursor.block.size(), cursor.rest.count));
      cursor.at = 0;
      if (cursor.filled == 0) return false;
      file_.read(cursor.block.data(), cursor.filled * sizeof(T), cursor.rest.offset);
      cursor.rest.offset += cursor.filled * sizeof(T);
      cursor.rest.count -= cursor.filled;
      return true;
    }
    // The heap's order: a run after another when its item comes later
    // (the earlier run first among equivalent items).
    auto later() const {
      return [this](std::size_t a, std::size_t b) {
        const T& x = cursors_[a].block[cursors_[a].at];
        const T& y = cursors_[b].block[cursors_[b].at];
        return less_(y, x) || (!less_(x, y) && a > b);
      };
    }
    const ScratchFile& file_;
    Less less_;
    std::vector<Cursor> cursors_;
    std::vector<std::size_t> heap_;  // the cursors with items left
  };

  // The runs merged at once: as many as leave each a block of kBlockBytes
  // (and the output of a pass one more), two at least.
  std::size_t fan_in() const { return std::max<std::size_t>(3, memory_ / kBlockBytes) - 1; }
  // The items of each of `readers` blocks that share the memory.
  std::size_t block_items(std::size_t readers) const {
    return std::max<std::size_t>(1, memory_ / sizeof(T) / readers);
  }

  // Sorts the held items into a run at the end of the file.
  void spill() {
    if (!file_) file_ = std::make_unique<ScratchFile>(folder_, stem_, what_);
    std::stable_sort(held_.begin(), held_.end(), less_);
    runs_.push_back({file_->append(held_.data(), held_.size() * sizeof(T)), held_.size()});
    held_.clear();
  }

  // Merges the runs, fan_in() at a time, into the runs of a new file.
  void merge_pass() {
    auto merged = std::make_unique<ScratchFile>(folder_, stem_, what_);
    std::vector<Run> runs;
    const std::size_t block = block_items(fan_in() + 1);
    std::vector<T> out;
    out.reserve(block);
    for (std::size_t first = 0; first < runs_.size(); first += fan_in()) {
      const std::vector<Run> group(runs_.begin() + static_cast<std::ptrdiff_t>(first),
                                   runs_.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(runs_.size(), first + fan_in())));
      Merger merger(*file_, group, block, less_);
      Run run{merged->size(), 0};
      T item;
      while (merger.next(item)) {
        out.push_back(item);
        if (out.size() == block) {
          merged->append(out.data(), out.size() * sizeof(T));
          run.count += out.size();
          out.clear();
        }
      }
      merged->append(out.data(), out.size() * sizeof(T));
      run.count += out.size();
      out.clear();
      runs.push_back(run);
    }
    file_ = std::move(merged);
    runs_ = std::move(runs);
  }

  std::string folder_, stem_, what_;
  std::size_t memory_;
  std::size_t capacity_;  // the items held at most
  Less less_;
  uint64_t size_ = 0;
  std::vector<T> held_;
  std::size_t at_ = 0;  // in held_, the next item to give (nothing spilled)
  std::unique_ptr<ScratchFile> file_;
  std::vector<Run> runs_;
  std::unique_ptr<Merger> merger_;
};

}  // namespace kep_host
