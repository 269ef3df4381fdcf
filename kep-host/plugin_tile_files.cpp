#include "plugin_tile_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "failures.h"
#include "kep_plugin.h"
#include "tiled/file_tile_store.h"
#include "tiled/tiled_segment.h"

namespace kep_host {
namespace {

using kep::tiled::Rect;

// The label text is formatted and written about this many labels at a time.
constexpr uint64_t kTextStripLabels = uint64_t{1} << 18;

// The headers the plug-in's files have: the gradient as the host's saver
// writes it with the plug-in's two comment lines, the boundary map as the
// plug-in's boundary writer heads it, the mean-value image as a plain PNM.
std::string gradient_header(uint32_t W, uint32_t H) {
  return "P5\n# Orvelle\n# Comment\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
}
std::string lines_header(uint32_t W, uint32_t H) {
  return "P5\n# CREATOR: wshed-cpu-CA algorithm\n" + std::to_string(W) + " " + std::to_string(H) +
         "\n255\n";
}

std::string mean_header(uint32_t W, uint32_t H) {
  return "P5\n" + std::to_string(W) + " " + std::to_string(H) + " 255\n";
}

// The name a file of the plug-in's is known by in messages.
std::string shown_name(const std::string& name) { return "plugins/output/" + name; }

// A new file at path (never one that is there, never through a link); its
// descriptor, or -1 with errno.
int make_new(const std::string& path, int flags) {
  return ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

}  // namespace

uint64_t PluginTileFiles::scratch_bytes(uint32_t width, uint32_t height) {
  return uint64_t{width} * height * sizeof(uint64_t);
}

PluginTileFiles::PluginTileFiles(const std::string& output_dir, const std::string& scratch_dir,
                                 uint32_t width, uint32_t height)
    : output_dir_(output_dir), width_(width), height_(height) {
  try {
    const std::string scratch = scratch_dir + "/labels";
    labels_ = make_new(scratch, O_RDWR);
    if (labels_ < 0 || ::unlink(scratch.c_str()) != 0)
      throw Failure("cannot make the scratch file of the labels in " + scratch_dir + ": " +
                    std::strerror(errno));
    open_picture(gradient_, "RCMG.pgm", gradient_header(width, height));
    open_picture(lines_, "lineasKEP.pgm", lines_header(width, height));
    open_picture(mean_, "RCMG-cpu.pnm", mean_header(width, height));
    open_picture(text_, "segmentacion.txt", "");
  } catch (const kep::SegmentError& e) {
    release();
    throw Failure(e.what());
  } catch (...) {
    release();
    throw;
  }
}

PluginTileFiles::~PluginTileFiles() { release(); }

void PluginTileFiles::release() {
  if (labels_ >= 0) ::close(labels_);
  labels_ = -1;
  for (File* file : {&gradient_, &lines_, &mean_, &text_})
    if (file->fd >= 0) {
      ::close(file->fd);
      ::unlink(file->temp.c_str());
      file->fd = -1;
    }
}

void PluginTileFiles::fail(const File& file, int error) const {
  throw kep::SegmentError(KEP_RESULT_FILE_ERROR,
                          "could not write " + shown_name(file.name) + ": " + std::strerror(error));
}

void PluginTileFiles::open_picture(File& file, const std::string& name, const std::string& header) {
  file.name = name;
  file.temp = output_dir_ + "/" + name + ".part";
  file.fd = make_new(file.temp, O_WRONLY);
  if (file.fd < 0) fail(file, errno);
  file.header = header.size();
  if (const int error = kep::tiled::write_at(file.fd, header.data(), header.size(), 0))
    fail(file, error);
}

void PluginTileFiles::put_rows(File& file, const Rect& rect, const uint8_t* bytes) {
  for (uint32_t r = 0; r < rect.height; ++r) {
    const uint64_t at = file.header + (uint64_t{rect.row} + r) * width_ + rect.col;
    if (const int error =
            kep::tiled::write_at(file.fd, bytes + uint64_t{r} * rect.width, rect.width, at))
      fail(file, error);
  }
}

void PluginTileFiles::write_unmasked(const Rect& rect, const uint64_t* labels) {
  for (uint32_t r = 0; r < rect.height; ++r) {
    const uint64_t at = sizeof(uint64_t) * ((uint64_t{rect.row} + r) * width_ + rect.col);
    if (const int error = kep::tiled::write_at(labels_, labels + uint64_t{r} * rect.width,
                                               sizeof(uint64_t) * rect.width, at))
      throw kep::SegmentError(
          KEP_RESULT_FILE_ERROR,
          std::string("could not write the scratch file of the labels: ") + std::strerror(error));
  }
}

void PluginTileFiles::write_gradient(const Rect& rect, const uint8_t* gradient) {
  put_rows(gradient_, rect, gradient);
}
void PluginTileFiles::write_boundaries(const Rect& rect, const uint8_t* lines) {
  put_rows(lines_, rect, lines);
}
void PluginTileFiles::write_mean(const Rect& rect, const uint8_t* mean) {
  put_rows(mean_, rect, mean);
}

// The labels as the plug-in's text has them: one image row a line, each
// label in decimal followed by a blank.
void PluginTileFiles::write_text() {
  const uint32_t rows = static_cast<uint32_t>(
      std::clamp<uint64_t>(kTextStripLabels / std::max(width_, 1u), 1, height_));
  std::vector<uint64_t> labels(uint64_t{rows} * width_);
  // At most 20 digits and a blank a label, and a line break a row.
  std::vector<char> text(labels.size() * 21 + rows);
  uint64_t at = 0;
  for (uint32_t y0 = 0; y0 < height_; y0 += rows) {
    const uint32_t strip = std::min(rows, height_ - y0);
    const uint64_t count = uint64_t{strip} * width_;
    if (const int error = kep::tiled::read_at(labels_, labels.data(), count * sizeof(uint64_t),
                                              sizeof(uint64_t) * uint64_t{y0} * width_))
      throw kep::SegmentError(
          KEP_RESULT_FILE_ERROR,
          std::string("could not read the scratch file of the labels: ") + std::strerror(error));
    char* out = text.data();
    for (uint32_t r = 0; r < strip; ++r) {
      for (uint32_t c = 0; c < width_; ++c) {
        out = std::to_chars(out, out + 20, labels[uint64_t{r} * width_ + c]).ptr;
        *out++ = ' ';
      }
      *out++ = '\n';
    }
    const uint64_t size = static_cast<uint64_t>(out - text.data());
    if (const int error = kep::tiled::write_at(text_.fd, text.data(), size, at)) fail(text_, error);
    at += size;
  }
}

void PluginTileFiles::close_and_name(File& file) {
  const int fd = file.fd;
  file.fd = -1;
  const int closed = ::close(fd);
  if (closed != 0 || ::rename(file.temp.c_str(), (output_dir_ + "/" + file.name).c_str()) != 0) {
    const int error = errno;
    ::unlink(file.temp.c_str());
    fail(file, error);
  }
}

void PluginTileFiles::finish() {
  write_text();
  for (File* file : {&gradient_, &text_, &lines_, &mean_}) close_and_name(*file);
}

}  // namespace kep_host
