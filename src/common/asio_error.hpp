#pragma once

#include <boost/system/error_code.hpp>

#include "common/error.hpp"

namespace common {

// Converts an Asio/system error code at the module edge: end of file becomes kEOF, everything else
// a kSystem error carrying the code.
Error FromErrorCode(const boost::system::error_code& ec);

}  // namespace common
