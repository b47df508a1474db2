#pragma once

#include <expected>
#include <string_view>

#include "ibkr/wire/field_reader.hpp"
#include "ibkr/wire/message_ids.hpp"
#include "ibkr/wire/messages.hpp"

namespace ostrel::ibkr::wire {

// The first frame after the hello. Only parsed: a negative version or one outside the range we
// announced is for the caller to refuse.
std::expected<ServerHello, DecodeError> decode_server_hello(std::string_view payload);

// One payload, laid out for the negotiated server version. Ids we do not read give Unknown. A
// malformed message gives a DecodeError naming the message id and the field; the frame is
// self-contained, so the caller can log it and go on with the next one.
std::expected<Message, DecodeError> decode(std::string_view payload, int server_version);

}  // namespace ostrel::ibkr::wire
