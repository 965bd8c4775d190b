#pragma once

#include <utility>

#include "common/byte_stream.hpp"

namespace common {

// Two connected in-memory streams with Go net.Pipe semantics: synchronous (a write completes once
// the other end has read all of its bytes), full duplex, with deadlines. Closing one end makes the
// other end's reads see end of stream and its writes fail.
std::pair<ByteStreamPtr, ByteStreamPtr> MakePipe(const asio::any_io_executor& ex);

// The error of an operation on a closed pipe end.
Error ClosedPipeError();

}  // namespace common
