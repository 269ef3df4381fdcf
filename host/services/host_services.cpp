/*
 * Provides the message and image-saving functions that plug-ins call, each routed through a
 * replaceable function with a built-in default. The setters store into function-local statics,
 * which the C functions at the end read on each call. Exceptions stop at that C boundary, and a
 * failed save comes back as FALSE with a text.
 */
#include "host_services.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "global_data.h"

namespace host_services {
namespace {

// Built on first use, so a setter called during static initialisation still finds a constructed
// object.
MessageSink& sink() {
  static MessageSink current;
  return current;
}

PgmWriter& pgm_writer() {
  static PgmWriter current;
  return current;
}

// A comment line must not break the header: line breaks become blanks.
std::string comment_line(const std::string& text) {
  std::string line = "# " + text;
  for (char& ch : line)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return line + "\n";
}

}  // namespace

void set_message_sink(MessageSink new_sink) { sink() = std::move(new_sink); }

void set_pgm_writer(PgmWriter writer) { pgm_writer() = std::move(writer); }

std::string write_pgm(const std::string& path, const uint8_t* data, uint32_t width,
                      uint32_t height, const std::string& comment1,
                      const std::string& comment2) {
  // Staying in the target's directory lets rename replace the target in one step.
  const std::string temp = path + ".part";
  const std::string header = "P5\n" + comment_line(comment1) + comment_line(comment2) +
                             std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  // The temporary is made new: a stale one of a killed run, or a link
  // planted at its name, is removed, never written through.
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!file) {
    // Saved first because close and unlink may overwrite errno.
    const int saved = errno;
    if (fd >= 0) {
      ::close(fd);
      ::unlink(temp.c_str());
    }
    return "cannot create " + temp + ": " + std::strerror(saved);
  }
  // Widened before multiplying: in 32 bits, 65536 x 65536 would wrap to 0.
  const std::size_t bytes = std::size_t{width} * height;
  bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
  if (ok && bytes > 0) ok = std::fwrite(data, 1, bytes, file) == bytes;
  int saved_errno = ok ? 0 : errno;
  // Buffered bytes may reach the disk only here, so a full disk can first show at fclose. It runs
  // even after a failed write, whose errno is then kept.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return "cannot write " + path + ": " + std::strerror(saved_errno);
  }
  return {};
}

}  // namespace host_services

extern "C" {

void imprimir_mensaje(char* texto) {
  if (!texto) return;
  auto& current = host_services::sink();
  if (current) {
    try {
      current(texto);
    } catch (...) {
      // A sink that fails loses the message; it must not unwind into the caller.
    }
  } else {
    std::fputs(texto, stdout);
    std::fflush(stdout);
  }
}

gboolean save_pgm_byte(char* filename, guint8* data, guint32 width, guint32 height,
                       gchar* error, char* text1, char* text2) {
  std::string reason;
  // Null data is accepted when width or height is 0, as no pixel is read.
  if (!filename || (!data && std::size_t{width} * height > 0)) {
    reason = "save_pgm_byte: missing file name or data";
  } else {
    try {
      const std::string comment1 = text1 ? text1 : "", comment2 = text2 ? text2 : "";
      const auto& writer = host_services::pgm_writer();
      reason = writer ? writer(filename, data, width, height, comment1, comment2)
                      : host_services::write_pgm(filename, data, width, height, comment1, comment2);
    } catch (...) {
      reason = "save_pgm_byte: out of memory";
    }
  }
  if (reason.empty()) return TRUE;
  // The limit counts the terminator, so at most 254 characters of the reason are kept.
  if (error) std::snprintf(error, 255, "%s", reason.c_str());
  return FALSE;
}

}  // extern "C"
