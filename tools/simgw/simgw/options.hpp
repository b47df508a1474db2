#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::simgw {

// The last depth row of a --burst carries this price, so a reader can tell the burst is over.
inline constexpr double kBurstMarkerPrice = 999999.0;

// Every switch of ostrel-simgw. The defaults are the executable's, except the port: in-process
// servers default to an ephemeral one.
struct Options {
  std::uint16_t port = 0;
  int server_version = 193;  // answered when the client allows it; 100 to 193
  std::uint64_t seed = 1;
  double rate = 40.0;       // depth messages per second per subscription, after the opening book
  double trade_rate = 3.0;  // prints per second per subscription
  std::uint64_t burst = 0;  // depth messages sent flat out, then the marker row; 0 = off

  std::vector<int> taken;  // client ids refused with 326 as if another application held them
  bool close_in_handshake = false;  // read the hello, then close
  bool silent = false;              // accept, read, never answer
  bool contract_error = false;      // every contract-details request gets error 200
  bool contract_empty = false;      // ... only the end marker
  bool contract_silent = false;     // ... no answer at all
  int depth_error = 0;              // error code for every depth request (309, 354, 10092); 0 = off
  std::uint64_t reset_every = 0;    // error 317 after every N depth rows, then the book again
  std::uint64_t end_after = 0;      // close the connection after N depth rows
  std::uint64_t garbage_after = 0;  // after N depth rows, one malformed frame, then carry on
  std::uint64_t oversize_after = 0;  // after N depth rows, a frame header announcing > 16 MiB
  bool stall = false;                // stop reading the client once depth streams
  bool verbose = false;              // connection events on stderr
};

}  // namespace ostrel::simgw
