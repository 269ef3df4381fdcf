// The JSON text kep-host writes and reads. Its strings hold names as the
// system gives them, bytes that need not be UTF-8; in the text each byte
// that is no part of a UTF-8 character is the escape \udcXX (U+DC00 + the
// byte, as Python's surrogateescape decodes it), so that such a name goes
// through a JSON file and back unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kep_host {

// value as value.dump(indent) writes it (indent >= 0), but with the escape
// above for each byte of a string or key that is no part of a UTF-8 character.
std::string dump_json(const nlohmann::ordered_json& value, int indent);

// Parses what dump_json wrote (any JSON), each lone escape \udc80..\udcff
// taken back to its byte. Throws nlohmann::json::exception on malformed text.
nlohmann::json parse_json(const std::string& text);

}  // namespace kep_host
