#include "gdal_support.h"

#include <cpl_conv.h>
#include <cpl_error.h>

#include <cstdio>

namespace kep_host {

void initialise_gdal() { GDALAllRegister(); }

std::string data_pointer_option(const void* data) {
  char pointer[64] = {};
  CPLPrintPointer(pointer, const_cast<void*>(data), sizeof pointer - 1);
  return std::string("DATAPOINTER=") + pointer;
}

GdalErrorCollector::GdalErrorCollector(bool quiet) : quiet_(quiet) {
  CPLPushErrorHandlerEx(&GdalErrorCollector::handle, this);
}

GdalErrorCollector::~GdalErrorCollector() { CPLPopErrorHandler(); }

std::string GdalErrorCollector::message(const std::string& fallback) const {
  return failure_.empty() ? fallback : failure_;
}

void CPL_STDCALL GdalErrorCollector::handle(CPLErr level, CPLErrorNum number,
                                            const char* text) {
  auto* self = static_cast<GdalErrorCollector*>(CPLGetErrorHandlerUserData());
  if (!self) return;
  const std::string message = text ? text : "unknown GDAL error";
  if (level >= CE_Failure) {
    if (self->failure_.empty()) self->failure_ = message;
  } else if (level == CE_Warning && !self->quiet_) {
    std::fprintf(stderr, "kep-host: warning: %s\n", message.c_str());
  } else if (level == CE_Debug) {
    CPLDefaultErrorHandler(level, number, text);  // --debug asked for them
  }
}

}  // namespace kep_host
