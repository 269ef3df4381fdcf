#include "quickshift/density_levels.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/parallel_for.h"

namespace kep {
namespace {

// The distinct values of n values of a plane, when there are at most 256:
// levels[] in order of appearance and each value's level index in
// level_of[0, n). False when there are more.
bool find_levels(const float* I, size_t n, std::vector<uint32_t>& levels, uint8_t* level_of) {
  // Open addressing, load <= 1/16: a slot holds the value's bits above its
  // level, or kEmpty. A pixel whose value sits in its first slot (nearly
  // every one) costs one load and one well-predicted branch.
  constexpr uint32_t kSlots = 4096;
  constexpr uint64_t kEmpty = ~uint64_t{0};
  std::vector<uint64_t> slot(kSlots, kEmpty);
  levels.clear();
  for (size_t p = 0; p < n; ++p) {
    uint32_t bits;
    std::memcpy(&bits, I + p, sizeof bits);
    uint32_t h = (bits * 2654435761u) >> 20;
    uint64_t e = slot[h];
    if (static_cast<uint32_t>(e >> 32) == bits && e != kEmpty) {
      level_of[p] = static_cast<uint8_t>(e);
      continue;
    }
    while (e != kEmpty && static_cast<uint32_t>(e >> 32) != bits) {
      h = (h + 1) & (kSlots - 1);
      e = slot[h];
    }
    if (e == kEmpty) {
      if (levels.size() == 256) return false;
      e = static_cast<uint64_t>(bits) << 32 | levels.size();
      slot[h] = e;
      levels.push_back(bits);
    }
    level_of[p] = static_cast<uint8_t>(e);
  }
  return true;
}

// Levels numbered in ascending value: the frequent levels of an image (those
// of its smooth regions) then lie close together, so the class and term
// look-ups of neighbouring pixels share cache lines. The numbering depends
// only on the set of values, not on where they were found first.
uint32_t order_key(uint32_t bits) { return bits & 0x80000000u ? ~bits : bits | 0x80000000u; }

float float_of(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t bits_of(float q) {
  uint32_t b;
  std::memcpy(&b, &q, sizeof b);
  return b;
}

// Classes: the distinct bit patterns of q = fl(fl(u - v) * fl(u - v)), q
// computed exactly as the loop does for the pair; q(u, v) is q(v, u) bit for
// bit. Open addressing on the bits of q (the high bits of a multiplicative
// hash: q of round values differ in their high bits alone), grown to stay at
// most a quarter full as classes come. The pairs with the sentinel level M
// get the class after the last.
void find_classes(const std::vector<uint32_t>& levels, DensityLevels& out) {
  const int M = static_cast<int>(levels.size());
  const size_t M1 = static_cast<size_t>(M) + 1;
  std::vector<float>& qs = out.class_q;
  qs.clear();
  out.classes.assign(M1 * M1, 0);
  int slot_bits = 12;
  size_t slots = size_t{1} << slot_bits;
  std::vector<uint32_t> key(slots);
  std::vector<int32_t> id(slots, -1);
  auto find = [&](uint32_t bits) {
    size_t h = (bits * 2654435761u) >> (32 - slot_bits);
    while (id[h] >= 0 && key[h] != bits) h = (h + 1) & (slots - 1);
    return h;
  };
  for (int u = 0; u < M; ++u)
    for (int v = u; v < M; ++v) {
      const float d = float_of(levels[u]) - float_of(levels[v]);
      const float q = d * d;
      const uint32_t bits = bits_of(q);
      size_t h = find(bits);
      if (id[h] < 0) {
        if (4 * (qs.size() + 1) > slots) {
          slots = size_t{1} << ++slot_bits;
          key.assign(slots, 0);
          id.assign(slots, -1);
          for (size_t c = 0; c < qs.size(); ++c) {
            const size_t g = find(bits_of(qs[c]));
            key[g] = bits_of(qs[c]);
            id[g] = static_cast<int32_t>(c);
          }
          h = find(bits);
        }
        key[h] = bits;
        id[h] = static_cast<int32_t>(qs.size());
        qs.push_back(q);
      }
      out.classes[u * M1 + v] = static_cast<uint16_t>(id[h]);
      out.classes[v * M1 + u] = static_cast<uint16_t>(id[h]);
    }
  const uint16_t sentinel = static_cast<uint16_t>(qs.size());
  for (size_t u = 0; u < M1; ++u) {
    out.classes[u * M1 + M] = sentinel;
    out.classes[M * M1 + u] = sentinel;
  }
}

// Rows: one per distinct spatial step s = dj1^2 + dj2^2 of the window.
void find_rows(int R1, int R2, DensityLevels& out) {
  const int steps_per_column = 2 * R1 + 1;
  out.step_row.assign(static_cast<size_t>(R2 + 1) * steps_per_column, 0);
  out.row_step.clear();
  std::vector<int32_t> row_of_s(static_cast<size_t>(R1) * R1 + static_cast<size_t>(R2) * R2 + 1,
                                -1);
  for (int dj2 = 0; dj2 <= R2; ++dj2)
    for (int dj1 = -R1; dj1 <= R1; ++dj1) {
      const int sq = dj1 * dj1 + dj2 * dj2;
      if (row_of_s[sq] < 0) {
        row_of_s[sq] = static_cast<int32_t>(out.row_step.size());
        out.row_step.push_back(sq);
      }
      out.step_row[static_cast<size_t>(dj2) * steps_per_column + dj1 + R1] = row_of_s[sq];
    }
}

}  // namespace

bool density_levels(const float* I, size_t n, DensityLevels& out, unsigned threads) {
  out.level_of.resize(n);
  // Each part finds the levels of its pixels and numbers them its own way;
  // the union, sorted, numbers them for all, and each part renumbers.
  const unsigned parts = part_count(n, threads, size_t{1} << 15);
  std::vector<std::vector<uint32_t>> found(parts);
  std::vector<char> ok(parts, 0);
  run_parts(parts, [&](unsigned part) {
    const size_t b = part_begin(n, parts, part), e = part_begin(n, parts, part + 1);
    ok[part] = find_levels(I + b, e - b, found[part], out.level_of.data() + b);
  });
  std::vector<uint32_t> levels;
  for (unsigned part = 0; part < parts; ++part) {
    if (!ok[part]) return false;
    levels.insert(levels.end(), found[part].begin(), found[part].end());
  }
  const auto by_value = [](uint32_t x, uint32_t y) { return order_key(x) < order_key(y); };
  std::sort(levels.begin(), levels.end(), by_value);
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  if (levels.size() > 256) return false;
  // Each part counts its pixels of each level as it renumbers them, in four
  // counts by pixel index, so that a run of one level does not wait on its
  // own count.
  std::vector<std::array<uint32_t, 4 * 256>> counts(parts);
  run_parts(parts, [&](unsigned part) {
    uint8_t renumber[256] = {};
    for (size_t u = 0; u < found[part].size(); ++u)
      renumber[u] = static_cast<uint8_t>(
          std::lower_bound(levels.begin(), levels.end(), found[part][u], by_value) -
          levels.begin());
    uint32_t* const c = counts[part].data();
    std::fill_n(c, 4 * 256, 0u);
    const size_t b = part_begin(n, parts, part), e = part_begin(n, parts, part + 1);
    uint8_t* const lv = out.level_of.data();
    for (size_t p = b; p < e; ++p) {
      const uint8_t u = renumber[lv[p]];
      lv[p] = u;
      ++c[(p & 3) * 256 + u];
    }
  });
  out.M = static_cast<int>(levels.size());
  out.pixels.assign(levels.size(), 0);
  for (const std::array<uint32_t, 4 * 256>& c : counts)
    for (size_t u = 0; u < levels.size(); ++u)
      out.pixels[u] += size_t{c[u]} + c[256 + u] + c[512 + u] + c[768 + u];
  find_classes(levels, out);
  return true;
}

std::vector<int> frequent_levels(const DensityLevels& levels, int most) {
  std::vector<int> order(static_cast<size_t>(levels.M));
  for (int u = 0; u < levels.M; ++u) order[u] = u;
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return levels.pixels[x] > levels.pixels[y]; });
  order.resize(std::min(order.size(), static_cast<size_t>(std::max(most, 0))));
  return order;
}

namespace {

// The bytes a plane of n pixels may give its tables, and those of a row.
size_t table_allowance(size_t n) { return std::max<size_t>(size_t{64} << 20, 16 * n); }
size_t table_row_bytes(const DensityLevels& levels) {
  return static_cast<size_t>(levels.row_length()) * sizeof(float);
}

}  // namespace

TableRows density_table_rows(DensityLevels& levels, size_t n, int R1, int R2) {
  const size_t allowance = table_allowance(n);
  // The index of steps (one int per s up to R1^2 + R2^2) must fit the
  // allowance too before the distinct steps are counted.
  const size_t steps = static_cast<size_t>(R1) * R1 + static_cast<size_t>(R2) * R2 + 1;
  if (steps <= INT32_MAX && steps * sizeof(int32_t) <= allowance) {
    find_rows(R1, R2, levels);
    if (levels.rows() * table_row_bytes(levels) <= allowance) return TableRows::kWhole;
    levels.step_row.clear();
    levels.row_step.clear();
  }
  return column_step_table_rows(levels, n, R1);
}

TableRows column_step_table_rows(const DensityLevels& levels, size_t n, int R1) {
  // Two sets of one step's rows: the next made while the current are read.
  if (2 * (static_cast<size_t>(R1) + 1) * table_row_bytes(levels) <= table_allowance(n))
    return TableRows::kPerColumnStep;
  return TableRows::kNone;
}

void density_table_arguments(const DensityLevels& levels, int32_t s, float den, float* x) {
  const int C = levels.classes_count();
  for (int c = 0; c < C; ++c) {
    float dist = 0;
    dist += static_cast<float>(s);
    dist += levels.class_q[c];
    x[c] = -dist / den;
  }
}

}  // namespace kep
