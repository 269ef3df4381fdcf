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
// go to standard error unless quiet.
class GdalErrorCollector {
 public:
  explicit GdalErrorCollector(bool quiet = false);
  ~GdalErrorCollector();
  GdalErrorCollector(const GdalErrorCollector&) = delete;
  GdalErrorCollector& operator=(const GdalErrorCollector&) = delete;

  bool failed() const { return !failure_.empty(); }
  // The first failure reported, or fallback when there was none.
  std::string message(const std::string& fallback) const;

 private:
  static void CPL_STDCALL handle(CPLErr level, CPLErrorNum number, const char* text);
  bool quiet_;
  std::string failure_;
};

}  // namespace kep_host
