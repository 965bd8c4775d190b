/*
 * Maps success to an empty Error and tests for eof before the general case, so callers can tell a
 * normal end from a failure.
 */
#include "common/asio_error.hpp"

#include <boost/asio/error.hpp>

namespace common {

Error FromErrorCode(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (ec == boost::asio::error::eof) return Error::Of(kEOF);
  return Error::WithPayload(&kSystem, ec.message(), ec);
}

}  // namespace common
