#pragma once

#include <expected>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

namespace common {

// Identity of a sentinel error, compared by address (the kind an `Is` test looks for).
struct ErrorKind {
  std::string_view name;
};

// Errors shared across modules.
inline constexpr ErrorKind kEOF{"EOF"};
inline constexpr ErrorKind kUnexpectedEOF{"unexpected EOF"};
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"deadline exceeded"};
inline constexpr ErrorKind kClosed{"use of closed connection"};
inline constexpr ErrorKind kSystem{"system error"};

// An immutable error value with Go's semantics: a message, an optional kind, wrapped causes and an
// optional typed payload. A default-constructed Error means "no error".
class Error {
 public:
  Error() = default;

  static Error New(std::string message);
  static Error New(const ErrorKind& kind, std::string message);
  // An error whose message is the kind's name.
  static Error Of(const ErrorKind& kind);
  // "message: cause", wrapping cause.
  static Error Wrap(std::string_view message, const Error& cause);
  // Full control: the message is used as is; `Is` looks through every cause.
  static Error Make(const ErrorKind* kind, std::string message, std::vector<Error> causes);
  // Go's errors.Join: messages joined with a line end; nullptr-like (empty) errors are skipped.
  static Error Join(const std::vector<Error>& errs, std::string_view separator = "\n");

  // An error carrying a typed value that `As<T>` finds.
  template <class T>
  static Error WithPayload(const ErrorKind* kind, std::string message, T payload, std::vector<Error> causes = {}) {
    auto node = std::make_shared<Node>();
    node->message = std::move(message);
    node->kind = kind;
    node->causes = std::move(causes);
    node->payload = std::make_shared<const T>(std::move(payload));
    node->payload_type = &typeid(T);
    Error e;
    e.node_ = std::move(node);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  const std::string& Message() const;
  const ErrorKind* Kind() const { return node_ ? node_->kind : nullptr; }
  std::span<const Error> Causes() const;

  // True when this error or any error it wraps has the kind.
  bool Is(const ErrorKind& kind) const;
  // The first payload of type T on the chain (this error first, then causes depth-first).
  template <class T>
  const T* As() const {
    return static_cast<const T*>(FindPayload(typeid(T)));
  }

 private:
  struct Node {
    std::string message;
    const ErrorKind* kind = nullptr;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  const void* FindPayload(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  auto format(const common::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>", ctx);
  }
};
