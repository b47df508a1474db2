#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ibkr/wire/field_reader.hpp"

// The client's side of the protocol as the gateway reads it: the hello and the requests the
// simulator answers, each laid out for the negotiated server version.
namespace ostrel::simgw {

// The version range of the hello text "v<min>..<max>" or "v<ver>", connect options after a
// blank ignored.
struct HelloRange {
  int min_version = 0;
  int max_version = 0;

  bool operator==(const HelloRange&) const = default;
};
std::optional<HelloRange> parse_hello(std::string_view text);

struct StartApi {
  int client_id = 0;
  bool operator==(const StartApi&) const = default;
};

struct ContractDetailsRequest {
  int req_id = 0;
  std::string symbol;
  bool operator==(const ContractDetailsRequest&) const = default;
};

struct MktDepthRequest {
  int req_id = 0;
  std::string symbol;
  int num_rows = 0;
  bool smart_depth = false;
  bool operator==(const MktDepthRequest&) const = default;
};

struct CancelMktDepth {
  int req_id = 0;
  bool operator==(const CancelMktDepth&) const = default;
};

struct TickByTickRequest {
  int req_id = 0;
  std::string symbol;
  std::string tick_type;
  bool operator==(const TickByTickRequest&) const = default;
};

struct CancelTickByTick {
  int req_id = 0;
  bool operator==(const CancelTickByTick&) const = default;
};

// Any other message id: read and ignored.
struct OtherRequest {
  int msg_id = 0;
  bool operator==(const OtherRequest&) const = default;
};

using ClientRequest =
    std::variant<StartApi, ContractDetailsRequest, MktDepthRequest, CancelMktDepth,
                 TickByTickRequest, CancelTickByTick, OtherRequest>;

std::expected<ClientRequest, ibkr::wire::DecodeError> decode_request(std::string_view payload,
                                                                     int server_version);

}  // namespace ostrel::simgw
