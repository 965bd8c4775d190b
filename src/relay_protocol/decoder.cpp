#include "relay_protocol/decoder.hpp"

#include <algorithm>

#include "common/strings.hpp"
#include "relay_protocol/errors.hpp"
#include "relay_protocol/registry.hpp"

namespace relay_protocol {

using common::Error;

boost::asio::awaitable<common::Result<std::uint8_t>> ReaderWrapper::ReadByte() {
  std::uint8_t b = 0;
  auto r = co_await r_.Read(boost::asio::buffer(&b, 1));
  if (r.n == 1) co_return b;
  if (r.err) co_return common::Fail(r.err);
  co_return common::Fail(Error::New("read returned no bytes and no error"));
}

boost::asio::awaitable<Error> Decoder::readBody(std::size_t size) {
  // What this body has taken of the shared budget goes back however the read ends.
  struct Charge {
    BodyBudget* budget;
    std::size_t n = 0;
    ~Charge() {
      if (budget != nullptr) budget->used -= n;
    }
  } charge{budget_.get()};
  // Whatever the buffer holds from an earlier body is charged as well while this one is read.
  if (charge.budget != nullptr) {
    if (charge.budget->used + body_.capacity() > charge.budget->limit) {
      co_return Error::New(kFrameTooLarge,
                           fmt::format("frame bodies being read would exceed {} bytes", charge.budget->limit));
    }
    charge.budget->used += body_.capacity();
    charge.n = body_.capacity();
  }
  body_.clear();
  while (body_.size() < size) {
    const std::size_t have = body_.size();
    // Small at first, then doubling up to a chunk: a peer that only sent a length holds little.
    const std::size_t step = std::min(size - have, std::clamp(have, kFirstBodyStep, kBodyChunk));
    const std::size_t before = body_.capacity();
    if (charge.budget != nullptr && before < have + step) {
      // What the buffer will hold once grown, as the string grows it (at least doubling).
      const std::size_t grown = std::max(have + step, 2 * before) - before;
      if (charge.budget->used + grown > charge.budget->limit) {
        co_return Error::New(kFrameTooLarge,
                             fmt::format("frame bodies being read would exceed {} bytes", charge.budget->limit));
      }
    }
    body_.resize(have + step);
    if (charge.budget != nullptr && body_.capacity() > before) {
      charge.budget->used += body_.capacity() - before;
      charge.n += body_.capacity() - before;
    }
    auto r = co_await common::ReadFull(r_, boost::asio::buffer(body_.data() + have, step));
    if (r.err) {
      body_.resize(have + r.n);
      if (r.err.Is(common::kEOF)) co_return Error::Of(common::kUnexpectedEOF);
      co_return r.err;
    }
  }
  co_return Error();
}

boost::asio::awaitable<Error> Decoder::Decode() {
  ReaderWrapper reader(r_);

  // The length: one byte at a time, at most ten.
  std::uint64_t size = 0;
  bool complete = false;
  for (int i = 0; i < 10; ++i) {
    auto b = co_await reader.ReadByte();
    if (!b) {
      if (i > 0 && b.error().Is(common::kEOF)) co_return Error::Of(common::kUnexpectedEOF);
      co_return b.error();
    }
    if (i == 9 && *b > 1) co_return Error::New(kInvalidFrame, "varint overflow");
    size |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
    if (*b < 0x80) {
      complete = true;
      break;
    }
  }
  if (!complete) co_return Error::New(kInvalidFrame, "varint overflow");
  if (size > kMaxFrameSize) {
    co_return Error::New(kFrameTooLarge,
                         fmt::format("frame size {} exceeds the maximum of {} bytes", size, kMaxFrameSize));
  }

  if (auto err = co_await readBody(static_cast<std::size_t>(size))) co_return err;
  const bool parsed = any_.ParseFromString(body_);
  // A large body's buffer is not kept for the next, usually small, frame.
  if (body_.capacity() > kBodyChunk) std::string().swap(body_);
  if (!parsed) co_return Error::New(kInvalidFrame, "failed to parse frame: invalid Any");
  const std::string& url = any_.type_url();
  if (url.empty()) co_return Error::New(kInvalidFrame, "invalid empty type URL");
  const auto slash = url.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(url) : std::string_view(url).substr(slash + 1);
  const auto* descriptor = FindMessageType(name);
  if (descriptor == nullptr) {
    if (IsRegisteredEnum(name)) {
      co_return Error::New(kTypeNotFound, fmt::format("could not resolve {}: found wrong type: got enum, want message",
                                                      common::Quote(url)));
    }
    co_return Error::New(kTypeNotFound, fmt::format("proto: not found: {}", common::Quote(name)));
  }
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
  std::unique_ptr<google::protobuf::Message> m(prototype->New());
  if (!m->ParseFromString(any_.value())) {
    co_return Error::New(kInvalidFrame, fmt::format("failed to parse {}: invalid wire-format data", name));
  }
  Message = std::move(m);
  co_return Error();
}

}  // namespace relay_protocol
