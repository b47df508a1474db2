#pragma once

#include <string>

namespace ostrel::ibkr {

// A failure of the broker link, as the text shown to the user.
struct Error {
  enum class Kind {
    Other,
    // The gateway refused the client id (error 326): worth trying the next one.
    ClientIdInUse,
    // The gateway closed during the handshake before any answer: some say "id in use" that way,
    // but a gateway that closes every connection does the same, so it is worth one more id only.
    ClosedInHandshake,
    // The gateway refused a request (no permission, unknown contract...): asking again will not
    // help.
    Refused,
  };

  std::string text;
  Kind kind = Kind::Other;
  // The gateway's error code of a refusal; 0 otherwise.
  int code = 0;
};

}  // namespace ostrel::ibkr
