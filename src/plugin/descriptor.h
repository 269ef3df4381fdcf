// What the plug-in tells a host about itself, and how it reads the
// parameter block: two 4-byte decimal text fields, sigma then tau.
#pragma once

#include <cstdint>

#include "kep_plugin.h"

namespace kep {

constexpr uint32_t kCategory = 5;
constexpr uint32_t kParameterCount = 2;
constexpr uint32_t kFieldSize = KEP_PARAMETER_FIELD_SIZE;

extern const char kPluginName[];
extern const char kPluginAuthor[];
extern const char kPluginVersion[];
extern const char kPluginDescription[];

// Size in bytes of parameter index, 0 for an index that does not exist.
uint32_t parameter_size(uint8_t index);
// Sum of the parameter sizes: the length of the parameter block.
uint32_t parameter_block_size();
// Writes the default text of parameter index into its field, NUL-padded to
// the field's size. Returns false, writing nothing, for an unknown index.
bool parameter_default(uint8_t index, unsigned char* field);
// Appends text to the NUL-terminated string in buffer; false, writing
// nothing, for a null buffer.
bool append_text(char* buffer, const char* text);

struct RunParameters {
  float sigma;
  float tau;
};

// A field is read by the atoi rule (blanks, sign, digits up to the first
// non-digit; 0 without digits) and converted to float.
float read_parameter_field(const unsigned char* field);
RunParameters read_parameter_block(const unsigned char* block);

}  // namespace kep
