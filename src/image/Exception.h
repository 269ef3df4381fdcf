// Exceptions of the image-file layer: thrown by value, carrying only a text.
#pragma once

#include <string>

class Exception {
 public:
  explicit Exception(const std::string& _msg) : msg(_msg) {}
  std::string getMessage() const { return msg; }

 private:
  std::string msg;
};

// Thrown by the PNM reader when a stream is not an image it accepts.
class ImageException : public Exception {
 public:
  explicit ImageException(const std::string& msg) : Exception(msg) {}
};
