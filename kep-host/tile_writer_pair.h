// Two tile writers fed by one tiled run: each tile handed to both, each
// product asked for when either wants it and handed to those that do.
#pragma once

#include "tiled/tile_io.h"

namespace kep_host {

class TileWriterPair final : public kep::tiled::TileWriter {
 public:
  // second may be null: then first alone. Both must outlive the pair.
  TileWriterPair(kep::tiled::TileWriter& first, kep::tiled::TileWriter* second)
      : first_(first), second_(second) {}
  void write(const kep::tiled::Rect& rect, const uint64_t* labels) override {
    first_.write(rect, labels);
    if (second_) second_->write(rect, labels);
  }
  bool wants_boundaries() const override { return wants(&TileWriter::wants_boundaries); }
  void write_boundaries(const kep::tiled::Rect& rect, const uint8_t* lines) override {
    hand(&TileWriter::wants_boundaries, &TileWriter::write_boundaries, rect, lines);
  }
  bool wants_mean() const override { return wants(&TileWriter::wants_mean); }
  void write_mean(const kep::tiled::Rect& rect, const uint8_t* mean) override {
    hand(&TileWriter::wants_mean, &TileWriter::write_mean, rect, mean);
  }
  bool wants_unmasked() const override { return wants(&TileWriter::wants_unmasked); }
  void write_unmasked(const kep::tiled::Rect& rect, const uint64_t* labels) override {
    hand(&TileWriter::wants_unmasked, &TileWriter::write_unmasked, rect, labels);
  }
  bool wants_gradient() const override { return wants(&TileWriter::wants_gradient); }
  void write_gradient(const kep::tiled::Rect& rect, const uint8_t* gradient) override {
    hand(&TileWriter::wants_gradient, &TileWriter::write_gradient, rect, gradient);
  }

 private:
  using TileWriter = kep::tiled::TileWriter;
  using Wants = bool (TileWriter::*)() const;
  bool wants(Wants asks) const { return (first_.*asks)() || (second_ && (second_->*asks)()); }
  // Hands a product to each writer that wants it.
  template <typename T>
  void hand(Wants asks, void (TileWriter::*put)(const kep::tiled::Rect&, const T*),
            const kep::tiled::Rect& rect, const T* data) {
    if ((first_.*asks)()) (first_.*put)(rect, data);
    if (second_ && (second_->*asks)()) (second_->*put)(rect, data);
  }

  TileWriter& first_;
  TileWriter* second_;
};

}  // namespace kep_host
