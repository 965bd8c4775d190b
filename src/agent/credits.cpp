/*
 * Compiles credits_text.inc into a constant and returns a view of it.
 */
#include "agent/credits.hpp"

namespace agent {

std::string_view CreditsText() {
  static constexpr std::string_view kText =
#include "credits_text.inc"
      ;
  return kText;
}

}  // namespace agent
