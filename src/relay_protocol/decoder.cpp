#include "relay_protocol/decoder.hpp"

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

  body_.resize(size);
  if (size > 0) {
    auto r = co_await common::ReadFull(r_, boost::asio::buffer(body_));
    if (r.err) {
      if (r.err.Is(common::kEOF)) co_return Error::Of(common::kUnexpectedEOF);
      co_return r.err;
    }
  }

  if (!any_.ParseFromString(body_)) co_return Error::New(kInvalidFrame, "failed to parse frame: invalid Any");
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
