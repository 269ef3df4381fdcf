// Small helpers around GDAL: one-time set-up, owning dataset pointers and an
// error collector that turns GDAL's error reports into one message.
#pragma once

#include <gdal_priv.h>

#include <memory>
#include <string>

namespace kep_host {

// Registers the drivers.
void initialise_gdal();

struct DatasetCloser {
  void operator()(GDALDataset* dataset) const {
    if (dataset) GDALClose(GDALDataset::ToHandle(dataset));
  }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// While it lives, GDAL's failures are collected instead of printed; warnings
// go to standard error unless quiet. The failures of GDAL's own worker
// threads (a GeoTIFF's tiles compressed on several) are collected by the
// live collector made last too.
class GdalErrorCollector {
 public:
  explicit GdalErrorCollector(bool quiet = false);
  ~GdalErrorCollector();
  GdalErrorCollector(const GdalErrorCollector&) = delete;
  GdalErrorCollector& operator=(const GdalErrorCollector&) = delete;

  bool failed() const;
  // The first failure reported, or fallback when there was none.
  std::string message(const std::string& fallback) const;

 private:
  static void CPL_STDCALL handle(CPLErr level, CPLErrorNum number, const char* text);
  static void CPL_STDCALL handle_other_threads(CPLErr level, CPLErrorNum number,
                                               const char* text);
  void take(CPLErr level, CPLErrorNum number, const char* text);  // under the lock
  bool quiet_;
  std::string failure_;
};

// "DATAPOINTER=..." for a MEM band over memory at data (CPLPrintPointer
// writes no terminating NUL, so the text is terminated here).
std::string data_pointer_option(const void* data);

// GDAL's block cache bounded while it lives: a whole-band pass (a read in
// strips, a histogram of a band over memory) goes through it block by block,
// so it need hold a few blocks, not a copy of the image.
class ScopedCacheMax {
 public:
  explicit ScopedCacheMax(GIntBig bytes) : old_(GDALGetCacheMax64()) {
    if (bytes < old_) GDALSetCacheMax64(bytes);
  }
  ~ScopedCacheMax() { GDALSetCacheMax64(old_); }
  ScopedCacheMax(const ScopedCacheMax&) = delete;
  ScopedCacheMax& operator=(const ScopedCacheMax&) = delete;

 private:
  GIntBig old_;
};

}  // namespace kep_host
