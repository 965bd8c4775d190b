/*
 * Validates and escapes text by walking it one UTF-8 sequence at a time. A single strict decoder
 * serves both uses: validation stops at the first failure, while escaping writes the bad byte in
 * hex and goes on. The two public escaping functions share one loop and differ only in how they
 * treat quotes and backslashes.
 */
#include "common/strings.hpp"

#include <fmt/format.h>

namespace common {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or length 0 when invalid.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte's high bits give the length; `min` is the smallest code point that needs it.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, below its `min` of 0x80, and is refused as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

}  // namespace

bool IsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = DecodeRune(s, i).second;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Appends s with control characters, C1 controls and invalid UTF-8 escaped; with `quoting`, also
// the backslash and the double quote.
void AppendEscaped(std::string& out, std::string_view s, bool quoting) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Skips one byte only, so valid text right after a bad byte survives: FF 41 becomes \xff and
      // then A.
      ++i;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        // Unquoted text keeps its backslashes, so a written-out \n and an escaped line feed look
        // alike there.
        out += quoting ? "\\\\" : "\\";
        break;
      case '"':
        out += quoting ? "\\\"" : "\"";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp < 0xA0) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // An explicit range ignores the locale and leaves the bytes of multi-byte characters alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace common
