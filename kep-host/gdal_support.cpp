#include "gdal_support.h"

#include <cpl_conv.h>
#include <cpl_error.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace kep_host {

void initialise_gdal() { GDALAllRegister(); }

std::string data_pointer_option(const void* data) {
  char pointer[64] = {};
  CPLPrintPointer(pointer, const_cast<void*>(data), sizeof pointer - 1);
  return std::string("DATAPOINTER=") + pointer;
}

namespace {

// The live collectors in the order they were made, for the threads that
// have none of their own (the last one takes their reports). Collectors of
// several threads end in any order: each leaves the list where it is.
std::mutex g_collector_mutex;
std::vector<GdalErrorCollector*> g_live_collectors;

}  // namespace

GdalErrorCollector::GdalErrorCollector(bool quiet) : quiet_(quiet) {
  // GDAL's worker threads have no handler of their own: they reach the
  // process-wide one, which passes their reports to the live collector.
  static const bool installed = (CPLSetErrorHandler(&handle_other_threads), true);
  (void)installed;
  {
    std::lock_guard<std::mutex> lock(g_collector_mutex);
    g_live_collectors.push_back(this);
  }
  CPLPushErrorHandlerEx(&GdalErrorCollector::handle, this);
}

GdalErrorCollector::~GdalErrorCollector() {
  CPLPopErrorHandler();
  std::lock_guard<std::mutex> lock(g_collector_mutex);
  g_live_collectors.erase(std::find(g_live_collectors.begin(), g_live_collectors.end(), this));
}

bool GdalErrorCollector::failed() const {
  std::lock_guard<std::mutex> lock(g_collector_mutex);
  return !failure_.empty();
}

std::string GdalErrorCollector::message(const std::string& fallback) const {
  std::lock_guard<std::mutex> lock(g_collector_mutex);
  return failure_.empty() ? fallback : failure_;
}

void CPL_STDCALL GdalErrorCollector::handle(CPLErr level, CPLErrorNum number,
                                            const char* text) {
  auto* self = static_cast<GdalErrorCollector*>(CPLGetErrorHandlerUserData());
  if (!self) return;
  std::lock_guard<std::mutex> lock(g_collector_mutex);
  self->take(level, number, text);
}

void CPL_STDCALL GdalErrorCollector::handle_other_threads(CPLErr level, CPLErrorNum number,
                                                          const char* text) {
  std::lock_guard<std::mutex> lock(g_collector_mutex);
  if (!g_live_collectors.empty())
    g_live_collectors.back()->take(level, number, text);
  else
    CPLDefaultErrorHandler(level, number, text);
}

void GdalErrorCollector::take(CPLErr level, CPLErrorNum number, const char* text) {
  const std::string message = text ? text : "unknown GDAL error";
  if (level >= CE_Failure) {
    if (failure_.empty()) failure_ = message;
  } else if (level == CE_Warning && !quiet_) {
    std::fprintf(stderr, "kep-host: warning: %s\n", message.c_str());
  } else if (level == CE_Debug) {
    CPLDefaultErrorHandler(level, number, text);  // --debug asked for them
  }
}

}  // namespace kep_host
