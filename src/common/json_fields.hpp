#pragma once

// Reading a JSON object into text fields the way the platform's services and our own credentials
// file expect: keys matched exactly first, then without regard to letter case; unknown keys ignored;
// a missing key or null leaves the field as it is; any other type than a string is an error.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace common {

struct TextField {
  std::string_view key;
  std::string* value;
};

// `doc` must be an object (or null, which sets nothing).
common::Error DecodeTextFields(const nlohmann::json& doc, const std::vector<TextField>& fields);

// The whole text as exactly one JSON value.
common::Result<nlohmann::json> ParseOneJSONValue(std::string_view text);
// The first JSON value of the text; what follows it is not read.
common::Result<nlohmann::json> ParseFirstJSONValue(std::string_view text);

// Compact JSON with <, > and & written as \u003c, \u003e and \u0026, so the text is safe to embed
// in HTML as well.
std::string EncodeJSONCompact(const nlohmann::ordered_json& doc);

}  // namespace common
