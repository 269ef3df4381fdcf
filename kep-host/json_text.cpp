#include "json_text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace kep_host {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The length of the well-formed UTF-8 character at text[i], or 0 when none
// starts there. Unicode's table of well-formed sequences, as Python's and
// nlohmann's decoders take it: no overlong form, no surrogate, nothing
// beyond U+10FFFF.
std::size_t utf8_length(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  const unsigned lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned next = byte(i + k);
    if (next < (k == 1 ? low : 0x80u) || next > (k == 1 ? high : 0xBFu)) return 0;
  }
  return length;
}

// text as a JSON string literal: nlohmann's escapes for its UTF-8 runs,
// \udcXX for each other byte.
std::string string_literal(const std::string& text) {
  std::string literal = "\"";
  std::size_t run = 0;  // where the current run of UTF-8 characters starts
  const auto end_run = [&](std::size_t end) {
    if (end == run) return;
    const std::string quoted = OrderedJson(text.substr(run, end - run)).dump();
    literal.append(quoted, 1, quoted.size() - 2);
  };
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t length = utf8_length(text, i)) {
      i += length;
      continue;
    }
    end_run(i);
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\udc%02x", static_cast<unsigned char>(text[i]));
    literal += escape;
    run = ++i;
  }
  end_run(text.size());
  return literal + "\"";
}

// Appends value at nesting depth, laid out as nlohmann's dump(indent) lays it.
void append_json(const OrderedJson& value, int indent, int depth, std::string& out) {
  if (value.is_string()) {
    out += string_literal(value.get_ref<const std::string&>());
    return;
  }
  const bool object = value.is_object();
  if (!object && !value.is_array()) {
    out += value.dump();
    return;
  }
  if (value.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? "{\n" : "[\n";
  const std::string inner(static_cast<std::size_t>(indent) * (depth + 1), ' ');
  for (auto item = value.begin(); item != value.end(); ++item) {
    if (item != value.begin()) out += ",\n";
    out += inner;
    if (object) out += string_literal(item.key()) + ": ";
    append_json(*item, indent, depth + 1, out);
  }
  out += "\n" + std::string(static_cast<std::size_t>(indent) * depth, ' ') + (object ? "}" : "]");
}

// nlohmann refuses a lone surrogate escape, so before it parses the text
// each lone \udcXX (XX 80..ff) in a string becomes the two escapes \u0000
// \u00XX, and a \u0000 of the text's own becomes \u0000\u0000; restore
// takes both back. A \ud800..\udbff escape and the one after it are a pair,
// one character, and stay as they are.
std::string mark_escaped_bytes(const std::string& text) {
  std::string marked;
  marked.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (!in_string || ch != '\\' || i + 1 == text.size()) {
      if (ch == '"') in_string = !in_string;
      marked += ch;
      continue;
    }
    std::size_t length = 2;  // the escape at i
    const auto unit_at = [&](std::size_t k) -> long {
      if (k + 6 > text.size() || text[k] != '\\' || text[k + 1] != 'u') return -1;
      for (std::size_t d = k + 2; d < k + 6; ++d)
        if (!std::isxdigit(static_cast<unsigned char>(text[d]))) return -1;
      return std::strtol(text.substr(k + 2, 4).c_str(), nullptr, 16);
    };
    const long unit = unit_at(i);
    if (unit >= 0xDC80 && unit <= 0xDCFF) {
      marked += "\\u0000\\u00" + text.substr(i + 4, 2);
      i += 5;
      continue;
    }
    if (unit == 0) {
      marked += "\\u0000\\u0000";
      i += 5;
      continue;
    }
    if (unit >= 0) length = unit >= 0xD800 && unit <= 0xDBFF && unit_at(i + 6) >= 0 ? 12 : 6;
    marked.append(text, i, length);
    i += length - 1;
  }
  return marked;
}

// A parsed string with the marks of mark_escaped_bytes taken back: NUL NUL
// is NUL, NUL and U+0080..U+00FF (two UTF-8 bytes) is that one byte.
std::string restore(const std::string& text) {
  if (text.find('\0') == std::string::npos) return text;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0' || i + 1 == text.size()) {
      bytes += text[i];
    } else if (text[i + 1] == '\0') {
      bytes += '\0';
      ++i;
    } else if (i + 2 < text.size()) {
      const auto lead = static_cast<unsigned char>(text[i + 1]);
      const auto next = static_cast<unsigned char>(text[i + 2]);
      bytes += static_cast<char>(((lead & 0x03u) << 6) | (next & 0x3Fu));
      i += 2;
    }
  }
  return bytes;
}

nlohmann::json restore_bytes(const nlohmann::json& value) {
  if (value.is_string()) return restore(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& item : value) array.push_back(restore_bytes(item));
    return array;
  }
  if (value.is_object()) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) object[restore(key)] = restore_bytes(item);
    return object;
  }
  return value;
}

}  // namespace

std::string dump_json(const nlohmann::ordered_json& value, int indent) {
  std::string text;
  append_json(value, indent, 0, text);
  return text;
}

nlohmann::json parse_json(const std::string& text) {
  return restore_bytes(nlohmann::json::parse(mark_escaped_bytes(text)));
}

}  // namespace kep_host
