#pragma once

#include <string>
#include <string_view>

namespace common {

// Text in double quotes with escapes, as the %q verb writes it in log lines and error messages.
std::string Quote(std::string_view s);

// The text with the escapes of Quote for control characters and invalid UTF-8 only (no quotes), so
// that outside text cannot start a new line or steer a terminal.
std::string EscapeControls(std::string_view s);

// Whether the text is UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool IsUtf8(std::string_view s);

// Lower-case copy of ASCII text.
std::string AsciiLower(std::string_view s);

}  // namespace common
