/*
 * Registers GDAL's drivers, formats pointers for its in-memory datasets and gathers its error
 * reports into one message. A collector pushes a handler for its own thread and becomes the live
 * collector for threads without one; both routes end in take(), which keeps the first failure. One
 * mutex guards the live pointer and the failure texts, since worker threads may report at any
 * time. Collectors nest through outer_, so they must be destroyed in reverse order on the thread
 * that created them.
 */
#include "gdal_support.h"

#include <cpl_conv.h>
#include <cpl_error.h>

#include <cstdio>
#include <mutex>

namespace kep_host {

void initialise_gdal() { GDALAllRegister(); }

std::string data_pointer_option(const void* data) {
  char pointer[64] = {};
  // CPLPrintPointer does not terminate its text; the last byte, left out of the size, stays zero
  // and does so.
  CPLPrintPointer(pointer, const_cast<void*>(data), sizeof pointer - 1);
  return std::string("DATAPOINTER=") + pointer;
}

namespace {

// The innermost live collector, for the threads that have none of their own.
std::mutex g_collector_mutex;
GdalErrorCollector* g_live_collector = nullptr;

}  // namespace

GdalErrorCollector::GdalErrorCollector(bool quiet) : quiet_(quiet) {
  // GDAL's worker threads have no handler of their own: they reach the
  // process-wide one, which passes their reports to the live collector.
  static const bool installed = (CPLSetErrorHandler(&handle_other_threads), true);
  (void)installed;
  {
    std::lock_guard<std::mutex> lock(g_collector_mutex);
    outer_ = g_live_collector;
    g_live_collector = this;
  }
  CPLPushErrorHandlerEx(&GdalErrorCollector::handle, this);
}

GdalErrorCollector::~GdalErrorCollector() {
  CPLPopErrorHandler();
  std::lock_guard<std::mutex> lock(g_collector_mutex);
  g_live_collector = outer_;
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
  if (g_live_collector)
    g_live_collector->take(level, number, text);
  else
    CPLDefaultErrorHandler(level, number, text);
}

void GdalErrorCollector::take(CPLErr level, CPLErrorNum number, const char* text) {
  const std::string message = text ? text : "unknown GDAL error";
  // CE_Failure and anything graver count. Only the first is kept, as later ones are often just its
  // consequences.
  if (level >= CE_Failure) {
    if (failure_.empty()) failure_ = message;
  } else if (level == CE_Warning && !quiet_) {
    std::fprintf(stderr, "kep-host: warning: %s\n", message.c_str());
  } else if (level == CE_Debug) {
    CPLDefaultErrorHandler(level, number, text);  // --debug asked for them
  }
}

}  // namespace kep_host
