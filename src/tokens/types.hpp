/*
 * Wraps a string in a type chosen by a tag, so that tokens and ids of different kinds cannot be
 * mixed up by accident, and lets fmt print each of them as its text.
 */
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tokens {

// A distinct text type; holds UTF-8 text and checks nothing.
template <class Tag>
struct Text {
  Text() = default;
  explicit Text(std::string v) : value(std::move(v)) {}
  std::string value;
  bool empty() const { return value.empty(); }
  auto operator<=>(const Text&) const = default;
};

using RegistrationToken = Text<struct RegistrationTokenTag>;
using AccessToken = Text<struct AccessTokenTag>;
using SessionToken = Text<struct SessionTokenTag>;
using AgentId = Text<struct AgentIdTag>;
using AgentGroupId = Text<struct AgentGroupIdTag>;

}  // namespace tokens

template <class Tag>
struct fmt::formatter<tokens::Text<Tag>> : fmt::formatter<std::string_view> {
  auto format(const tokens::Text<Tag>& t, format_context& ctx) const {
    // Width and similar options work as for a string_view, because parse is inherited from its
    // formatter.
    return fmt::formatter<std::string_view>::format(t.value, ctx);
  }
};
