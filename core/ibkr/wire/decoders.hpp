#pragma once

#include <expected>
#include <string_view>

#include "ibkr/wire/field_reader.hpp"
#include "ibkr/wire/messages.hpp"

namespace ostrel::ibkr::wire {

// Incoming message ids.
namespace msg_id {
inline constexpr int kErrorMessage = 4;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kMktDepth = 12;
inline constexpr int kMktDepthL2 = 13;
inline constexpr int kManagedAccounts = 15;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kTickByTick = 99;
}  // namespace msg_id

// The first frame after the hello. Only parsed: a negative version or one outside the range we
// announced is for the caller to refuse.
std::expected<ServerHello, DecodeError> decode_server_hello(std::string_view payload);

// One payload, laid out for the negotiated server version. Ids we do not read give Unknown. A
// malformed message gives a DecodeError naming the message id and the field; the frame is
// self-contained, so the caller can log it and go on with the next one.
std::expected<Message, DecodeError> decode(std::string_view payload, int server_version);

}  // namespace ostrel::ibkr::wire
