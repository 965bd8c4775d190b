#pragma once

#include <string_view>

namespace agent {

// The open-source notices of the libraries built into the executable, as --credits prints them
// (without the final line end).
std::string_view CreditsText();

}  // namespace agent
