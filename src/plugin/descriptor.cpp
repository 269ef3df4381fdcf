/*
 * Answers a host's questions about the plug-in and turns its parameter block into numbers. Two
 * tables indexed by parameter drive the sizes and default texts, while reading relies on the fixed
 * kFieldSize layout, so the two must agree.
 */
#include "descriptor.h"

#include <cstdlib>
#include <cstring>

namespace kep {

const char kPluginName[] = "KEP-QuickShift";
const char kPluginAuthor[] = "Darvenko";
const char kPluginVersion[] = "1.0";
const char kPluginDescription[] =
    "Original author: Velmorind\n\nSegmentation algorithm based on the computation of\n"
    "densities around each pixel.\n\nParameters:\n"
    "\t\xC2\xB7 Sigma: Smooths density estimation.\n"
    "\t\xC2\xB7 Tau: Modifies the average size of the regions.\n";

namespace {
// Index 0 is sigma and 1 is tau, the order read_parameter_block expects.
const uint32_t kFieldSizes[kParameterCount] = {kFieldSize, kFieldSize};
const char* const kDefaults[kParameterCount] = {"6", "2"};
}  // namespace

uint32_t parameter_size(uint8_t index) {
  return index < kParameterCount ? kFieldSizes[index] : 0;
}

uint32_t parameter_block_size() {
  uint32_t total = 0;
  for (uint8_t i = 0; i < kParameterCount; ++i) total += parameter_size(i);
  return total;
}

bool parameter_default(uint8_t index, unsigned char* field) {
  if (index >= kParameterCount) return false;
  const uint32_t size = parameter_size(index);
  const std::size_t length = std::strlen(kDefaults[index]);
  // A four-character default would fill its field without a NUL; "6" gives '6' and three zero
  // bytes.
  for (uint32_t i = 0; i < size; ++i)
    field[i] = i < length ? static_cast<unsigned char>(kDefaults[index][i]) : 0;
  return true;
}

bool append_text(char* buffer, const char* text) {
  if (!buffer) return false;
  std::strcat(buffer, text);
  return true;
}

float read_parameter_field(const unsigned char* field) {
  // The extra zero byte ends the text for atoi even when all four field bytes are digits; "12.5"
  // gives 12.
  char text[kFieldSize + 1] = {};
  std::memcpy(text, field, kFieldSize);
  return static_cast<float>(std::atoi(text));
}

RunParameters read_parameter_block(const unsigned char* block) {
  return {read_parameter_field(block), read_parameter_field(block + kFieldSize)};
}

}  // namespace kep
