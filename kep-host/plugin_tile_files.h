// The plug-in's four files from a tiled run, byte for byte those the plug-in
// writes for the whole image: the pictures written a tile's rows at a time
// at their offsets in files made new, the label text afterwards in its own
// order from the labels kept meanwhile in a scratch file. Nothing of the
// scene is held whole.
#pragma once

#include <cstdint>
#include <string>

#include "tiled/tile_io.h"

namespace kep_host {

class PluginTileFiles final : public kep::tiled::TileWriter {
 public:
  // The bytes of the scratch file the labels of a W x H scene take.
  static uint64_t scratch_bytes(uint32_t width, uint32_t height);

  // Makes the files under temporary names in output_dir, each under its
  // name once finish() has written the label text, and the labels' scratch
  // file in scratch_dir, unlinked at once. Throws Failure.
  PluginTileFiles(const std::string& output_dir, const std::string& scratch_dir, uint32_t width,
                  uint32_t height);
  ~PluginTileFiles() override;
  PluginTileFiles(const PluginTileFiles&) = delete;
  PluginTileFiles& operator=(const PluginTileFiles&) = delete;

  // The masked labels are not the plug-in's: it labels every pixel.
  void write(const kep::tiled::Rect&, const uint64_t*) override {}
  bool wants_unmasked() const override { return true; }
  void write_unmasked(const kep::tiled::Rect& rect, const uint64_t* labels) override;
  bool wants_gradient() const override { return true; }
  void write_gradient(const kep::tiled::Rect& rect, const uint8_t* gradient) override;
  bool wants_boundaries() const override { return true; }
  void write_boundaries(const kep::tiled::Rect& rect, const uint8_t* lines) override;
  bool wants_mean() const override { return true; }
  void write_mean(const kep::tiled::Rect& rect, const uint8_t* mean) override;

  // Once every tile is written: the label text, a strip of rows at a time,
  // then every file closed and given its name. Throws kep::SegmentError
  // (a file error naming the file) as the writes do.
  void finish();

 private:
  // A file written at offsets: its descriptor, the name it gets, the
  // temporary it is written under and the bytes before the pixels.
  struct File {
    int fd = -1;
    std::string name, temp;
    uint64_t header = 0;
  };
  void open_picture(File& file, const std::string& name, const std::string& header);
  void put_rows(File& file, const kep::tiled::Rect& rect, const uint8_t* bytes);
  void write_text();
  void close_and_name(File& file);
  // Closes what is open and removes the temporaries not yet named.
  void release();
  [[noreturn]] void fail(const File& file, int error) const;

  std::string output_dir_;
  uint32_t width_, height_;
  File gradient_, lines_, mean_, text_;
  int labels_ = -1;  // the unlinked scratch file: 8 bytes a pixel, row-major
};

}  // namespace kep_host
