#include "region_csv.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/parallel_for.h"
#include "failures.h"

namespace kep_host {
namespace {

// Rows formatted at once by each thread: enough to keep the threads busy,
// few enough that the text of all of them stays small.
constexpr std::size_t kRowsPerPart = std::size_t{1} << 14;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// A file written whole at file, or a Failure naming what, path and the
// system's reason.
class OutputFile {
 public:
  OutputFile(const std::string& file, const std::string& path, const char* what)
      : path_(path), what_(what), file_(std::fopen(file.c_str(), "wb")) {
    if (!file_) fail(errno);
  }
  void write(const std::string& text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size())
      fail(errno);
  }
  void close() {
    const bool flushed = std::fflush(file_.get()) == 0;
    const int saved_errno = errno;
    const bool closed = std::fclose(file_.release()) == 0;
    if (!flushed || !closed) fail(flushed ? errno : saved_errno);
  }

 private:
  [[noreturn]] void fail(int error) const {
    throw Failure("cannot write " + what_ + " " + path_ + ": " +
                  std::strerror(error ? error : EIO));
  }
  std::string path_, what_;
  std::unique_ptr<std::FILE, FileCloser> file_;
};

// The CSV line of row r of table: the cells as GDAL's CSV driver writes
// them ("%d", "%.15g"; to_chars gives the same digits in any locale).
void append_row(std::string& out, const RegionTable& table, std::size_t r) {
  char cell[32];
  bool first = true;
  auto put = [&](std::to_chars_result end) {
    if (!first) out.push_back(',');
    first = false;
    out.append(cell, end.ptr);
  };
  for_each_cell(
      table, r, [&](int64_t value) { put(std::to_chars(cell, cell + sizeof cell, value)); },
      [&](double value) {
        put(std::to_chars(cell, cell + sizeof cell, value, std::chars_format::general, 15));
      });
  out.push_back('\n');
}

// The line of the names, or of the types, of the columns.
std::string header_line(const std::vector<RegionColumn>& columns, bool types) {
  std::string line;
  for (const RegionColumn& column : columns) {
    if (!line.empty()) line.push_back(',');
    line += !types                                          ? column.name
            : column.kind == RegionColumn::Kind::kInteger   ? "Integer"
            : column.kind == RegionColumn::Kind::kInteger64 ? "Integer64"
                                                            : "Real";
  }
  return line + "\n";
}

}  // namespace

void write_region_csv(const std::string& file, const std::string& path, const char* what,
                      const RegionTable& table, unsigned threads) {
  const std::vector<RegionColumn> columns = region_columns(table);
  // GDAL's name for the types: the file's own with the extension .csvt.
  auto with_types = [](const std::string& name) {
    const std::filesystem::path csv(name);
    return (csv.parent_path() / (csv.stem().string() + ".csvt")).string();
  };
  OutputFile types(with_types(file), with_types(path), what);
  types.write(header_line(columns, true));
  types.close();

  OutputFile csv(file, path, what);
  csv.write(header_line(columns, false));
  const std::size_t R = table.labels.size();
  const unsigned parts = std::max(1u, threads);
  std::vector<std::string> text(parts);
  for (std::size_t begin = 0; begin < R; begin += kRowsPerPart * parts) {
    const std::size_t rows = std::min(kRowsPerPart * parts, R - begin);
    const unsigned used = kep::parallel_parts(parts, rows, kRowsPerPart,
                                              [&](unsigned i, std::size_t b, std::size_t e) {
                                                text[i].clear();
                                                for (std::size_t r = begin + b; r < begin + e; ++r)
                                                  append_row(text[i], table, r);
                                              });
    for (unsigned i = 0; i < used; ++i) csv.write(text[i]);
  }
  csv.close();
}

}  // namespace kep_host
