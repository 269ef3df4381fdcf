// The two services a host process provides to the plug-ins it loads:
// imprimir_mensaje (declared in global_data.h) hands each message to the sink
// chosen here; save_pgm_byte writes an 8-bit grey P5 file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace host_services {

using MessageSink = std::function<void(const char* text)>;

// Replaces the sink; an empty function restores the default (standard output).
void set_message_sink(MessageSink sink);

// How save_pgm_byte stores an image: returns an empty string on success,
// otherwise the reason, which save_pgm_byte puts in the caller's error buffer.
using PgmWriter = std::function<std::string(const std::string& path, const uint8_t* data,
                                            uint32_t width, uint32_t height,
                                            const std::string& comment1,
                                            const std::string& comment2)>;

// Replaces the writer; an empty function restores the default, write_pgm.
void set_pgm_writer(PgmWriter writer);

// Writes width x height bytes (row by row) as a P5 file with maxval 255 and
// the comment lines, atomically: the bytes go to a temporary file beside the
// target, which replaces the target only once it is complete. Returns an
// empty string on success, otherwise the reason.
std::string write_pgm(const std::string& path, const uint8_t* data, uint32_t width,
                      uint32_t height, const std::string& comment1,
                      const std::string& comment2);

}  // namespace host_services
