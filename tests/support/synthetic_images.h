// Photo-like test and benchmark inputs: smooth shading, a few objects with
// sharp edges, sensor noise. Deterministic for a given seed.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "gradient/RCMG-CPU.h"
#include "quickshift/quickshift_common.h"

namespace kep_test {

// Small deterministic generator (64-bit LCG, upper bits).
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 32);
  }
  double uniform() { return next() * (1.0 / 4294967296.0); }  // [0, 1)

 private:
  uint64_t state_;
};

// bands planes of height rows of width values in 0..1, band-sequential
// (b*H*W + r*W + c), as the host hands an image over.
inline std::vector<double> photo_like(uint32_t width, uint32_t height, uint32_t bands,
                                      uint64_t seed) {
  Lcg rng(seed);
  struct Blob {
    double cx, cy, rx, ry;
    std::vector<double> colour;
  };
  std::vector<Blob> blobs(6);
  for (Blob& b : blobs) {
    b.cx = rng.uniform() * width;
    b.cy = rng.uniform() * height;
    b.rx = (0.08 + 0.25 * rng.uniform()) * width;
    b.ry = (0.08 + 0.25 * rng.uniform()) * height;
    for (uint32_t k = 0; k < bands; ++k) b.colour.push_back(rng.uniform());
  }
  std::vector<double> phase(bands);
  for (double& p : phase) p = rng.uniform() * 6.283;
  std::vector<double> out(static_cast<size_t>(bands) * width * height);
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t c = 0; c < width; ++c) {
      const double u = static_cast<double>(c) / width, v = static_cast<double>(r) / height;
      const Blob* hit = nullptr;
      for (const Blob& b : blobs) {
        const double dx = (c - b.cx) / b.rx, dy = (r - b.cy) / b.ry;
        if (dx * dx + dy * dy < 1.0) hit = &b;
      }
      for (uint32_t k = 0; k < bands; ++k) {
        double value = hit ? hit->colour[k]
                           : 0.5 + 0.3 * std::sin(3.0 * u + phase[k]) * std::cos(2.0 * v + k);
        value += 0.04 * (rng.uniform() - 0.5);
        out[(static_cast<size_t>(k) * height + r) * width + c] = std::fmin(1.0, std::fmax(0.0, value));
      }
    }
  }
  return out;
}

// The zero-bordered band buffer the gradient reads.
inline std::vector<double> bordered(const std::vector<double>& bv, uint32_t width, uint32_t height,
                                    uint32_t bands) {
  std::vector<double> in(static_cast<size_t>(bands) * (width + 2) * (height + 2), 0.0);
  for (uint32_t k = 0; k < bands; ++k)
    for (uint32_t r = 0; r < height; ++r)
      for (uint32_t c = 0; c < width; ++c)
        in[(static_cast<size_t>(k) * (height + 2) + r + 1) * (width + 2) + c + 1] =
            bv[(static_cast<size_t>(k) * height + r) * width + c];
  return in;
}

// Quick shift features of a gradient: byte b becomes (float)(b*32.0/255.0),
// column-major (p = r + N1*c) with N1 = height, as a run makes them.
inline std::vector<float> gradient_features(const std::vector<uint8_t>& grad, uint32_t width,
                                            uint32_t height) {
  std::vector<float> f(static_cast<size_t>(width) * height);
  for (uint32_t c = 0; c < width; ++c)
    for (uint32_t r = 0; r < height; ++r)
      f[r + static_cast<size_t>(height) * c] =
          static_cast<float>(grad[static_cast<size_t>(r) * width + c] * 32.0 / 255.0);
  return f;
}

// Gradient features of a photo-like RGB image of the given size.
inline std::vector<float> photo_gradient_features(uint32_t width, uint32_t height, uint64_t seed) {
  const std::vector<double> in = bordered(photo_like(width, height, 3, seed), width, height, 3);
  std::vector<uint8_t> grad(static_cast<size_t>(width) * height);
  kep::computeRCMG(in.data(), grad.data(), width, height, 3);
  return gradient_features(grad, width, height);
}

}  // namespace kep_test
