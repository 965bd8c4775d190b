/*
 * Builds error values as trees of shared nodes and searches them. The factories here end in Make,
 * which fills a node and then stores it as const, so copies of an Error share one node. Message
 * text is composed at construction, while Is and FindPayload walk the causes depth-first.
 */
#include "common/error.hpp"

namespace common {

Error Error::New(std::string message) {
  return Make(nullptr, std::move(message), {});
}

Error Error::New(const ErrorKind& kind, std::string message) {
  return Make(&kind, std::move(message), {});
}

Error Error::Of(const ErrorKind& kind) {
  return Make(&kind, std::string(kind.name), {});
}

Error Error::Wrap(std::string_view message, const Error& cause) {
  // With no cause the result is still an error, just without the ": " suffix, so Wrap cannot pass
  // success through.
  if (!cause) return New(std::string(message));
  return Make(nullptr, fmt::format("{}: {}", message, cause.Message()), {cause});
}

Error Error::Make(const ErrorKind* kind, std::string message, std::vector<Error> causes) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  node->causes = std::move(causes);
  Error e;
  e.node_ = std::move(node);
  return e;
}

Error Error::Join(const std::vector<Error>& errs, std::string_view separator) {
  std::vector<Error> kept;
  std::string message;
  for (const auto& e : errs) {
    if (!e) continue;
    // Testing kept, not message, keeps the separator after a first error whose text is empty.
    if (!kept.empty()) message += separator;
    message += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Make(nullptr, std::move(message), std::move(kept));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

std::span<const Error> Error::Causes() const {
  if (!node_) return {};
  // The span views the node's own vector, so it is valid only while some Error holds that node.
  return node_->causes;
}

bool Error::Is(const ErrorKind& kind) const {
  if (!node_) return false;
  if (node_->kind == &kind) return true;
  for (const auto& c : node_->causes) {
    if (c.Is(kind)) return true;
  }
  return false;
}

const void* Error::FindPayload(const std::type_info& type) const {
  if (!node_) return nullptr;
  // Compared by value, since one type may have several type_info objects across shared libraries.
  if (node_->payload_type && *node_->payload_type == type) return node_->payload.get();
  for (const auto& c : node_->causes) {
    if (const void* p = c.FindPayload(type)) return p;
  }
  return nullptr;
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.Message() : "<nil>");
}

}  // namespace common
