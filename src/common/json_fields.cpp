/*
 * Turns JSON text into documents, copies an object's text members into strings the caller owns,
 * and writes documents back as compact text. Both parsers catch the library's exceptions and
 * return them as errors with the same wording. Decoding works on a document that is already
 * parsed.
 */
#include "common/json_fields.hpp"

#include <sstream>

#include <fmt/format.h>

#include "common/json_type.hpp"
#include "common/strings.hpp"

namespace common {

using common::Error;

namespace {

// The parser's own message without its "[json.exception.parse_error.101] " prefix.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (const auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return fmt::format("invalid JSON: {}", what);
}

}  // namespace

Error DecodeTextFields(const nlohmann::json& doc, const std::vector<TextField>& fields) {
  // A null document succeeds and leaves the targets as they were.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Error::New(fmt::format("cannot read a JSON {} as an object", common::JsonTypeName(doc)));
  for (const auto& [key, value] : doc.items()) {
    // An exact key match wins over one that ignores ASCII case, whatever the order of fields. If
    // "Name" and "name" both match one field, the later in key order, "name", overwrites the
    // other.
    const TextField* target = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      const std::string lower = common::AsciiLower(key);
      for (const auto& f : fields) {
        if (common::AsciiLower(f.key) == lower) {
          target = &f;
          break;
        }
      }
    }
    if (target == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      // Fields copied before this error keep their new values.
      return Error::New(
          fmt::format("cannot read a JSON {} into the text field {}", common::JsonTypeName(value), target->key));
    }
    *target->value = value.get<std::string>();
  }
  return {};
}

common::Result<nlohmann::json> ParseOneJSONValue(std::string_view text) {
  try {
    // Text after the value is an error here, unlike in ParseFirstJSONValue.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(Error::New(ParseErrorText(e)));
  }
}

common::Result<nlohmann::json> ParseFirstJSONValue(std::string_view text) {
  // Only leading white space before the value; a stream read stops right after it.
  std::istringstream in{std::string(text)};
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(Error::New(ParseErrorText(e)));
  }
  return doc;
}

std::string EncodeJSONCompact(const nlohmann::ordered_json& doc) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
  const std::string plain = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(plain.size());
  for (const char c : plain) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace common
