/*
 * Builds session close reasons, each joining a fixed prefix and a detail under its own error kind.
 */
#include "relay_session/errors.hpp"

namespace relay_session {

common::Error ErrClosed(const std::string& reason) {
  return common::Error::Make(&kErrClosed, "session closed: " + reason, {});
}

common::Error ErrYamuxSessionClosed(const common::Error& cause) {
  // The cause goes in twice: its text for readers, the error itself for chain checks.
  return common::Error::Make(&kErrYamuxSessionClosed, "underlying yamux session closed: " + cause.Message(), {cause});
}

common::Error ErrRemoteSessionClosed(const common::Error& cause) {
  return common::Error::Make(&kErrRemoteSessionClosed, "remote session closed: " + cause.Message(), {cause});
}

}  // namespace relay_session
