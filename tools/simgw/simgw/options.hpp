#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simgw/notices.hpp"

namespace ostrel::simgw {

class Replay;

// The last depth row of a --burst carries this price, so a reader can tell the burst is over.
inline constexpr double kBurstMarkerPrice = 999999.0;

// What company texts of contract details hold.
enum class CompanyTexts : std::uint8_t {
  Plain,
  Control,  // raw control characters, escape sequences and a bidi override; a notice likewise
  Long,     // an 8 MiB long name
};

// Where the depth notice 2152 goes when --depth-error refuses a depth request.
enum class RefusalNotice : std::uint8_t {
  None,   // the refusal alone
  First,  // the notice, then the refusal
  After,  // the refusal, then the notice
};

// Every switch of ostrel-simgw. The defaults are the executable's, except the port: in-process
// servers default to an ephemeral one.
struct Options {
  std::uint16_t port = 0;
  int server_version = 193;  // answered when the client allows it; 100 to 193
  std::uint64_t seed = 1;
  double rate = 40.0;       // depth messages per second per subscription, after the opening book
  double trade_rate = 3.0;  // prints per second per subscription
  std::uint64_t burst = 0;  // depth messages sent flat out, then the marker row; 0 = off
  bool print_walk = false;  // each print a cent above the one before: ever new prices
  // Every this many seconds after the opening book, each stream deletes its best ask level, row
  // by row from the top, whatever --rate does; 0 = off.
  double take_best_ask = 0.0;

  std::vector<int> taken;  // client ids refused with 326 as if another application held them
  bool close_in_handshake = false;  // read the hello, then close
  bool silent = false;              // accept, read, never answer
  bool contract_error = false;      // every contract-details request gets error 200
  bool contract_empty = false;      // ... only the end marker
  bool contract_silent = false;     // ... no answer at all
  int depth_error = 0;              // error code for every depth request (309, 354, 10092); 0 = off
  // Refusals that come late: the stream runs this many seconds, then gets its error and ends.
  double depth_error_after = 0.0;   // with depth_error; 0 = at once, instead of any row
  int max_depth_rows = 0;  // depth requests for more rows are refused (error 322); 0 = no limit
  int trade_error = 0;              // error code for every tick-by-tick request; 0 = off
  double trade_error_after = 0.0;   // with trade_error; 0 = at once, instead of any print
  std::uint64_t reset_every = 0;    // error 317 after every N depth rows, then the book again
  std::uint64_t end_after = 0;      // close the connection after N depth rows
  std::uint64_t garbage_after = 0;  // after N depth rows, one malformed frame, then carry on
  std::uint64_t oversize_after = 0;  // after N depth rows, a frame header announcing > 16 MiB
  bool stall = false;                // stop reading the client once depth streams
  bool no_trim = false;              // full sides take inserts without a delete first
  bool non_finite = false;  // junk depth rows and prints (nan, inf, bad codes and positions)
  bool zero_sizes = false;  // size-0 rows kept as placeholders
  bool sparse = false;      // rows sent past the end of their side; rebuilds as updates
  // Hostile but well-formed traffic.
  std::uint64_t coverage_venues = 0;  // a depth notice naming this many made-up venues
  std::uint64_t notice_storm = 0;     // this many (1100, 1102) pairs after each depth notice
  std::uint64_t long_names = 0;       // market makers and print exchanges this many bytes long
  bool restore_after_subscribe = false;  // 1101 after every depth subscription's opening book
  std::vector<ScheduledNotice> notices;  // connection notices after the API starts
  RefusalNotice depth_refusal_notice = RefusalNotice::None;
  std::string coverage;  // the 2152 text as "DEPTH|TOP|MISSING"; empty = every venue as depth
  bool contract_flood = false;  // contract-details records without end until the connection closes
  CompanyTexts texts = CompanyTexts::Plain;
  double garbage_rate = 0.0;  // malformed frames per second per connection; 0 = off
  bool verbose = false;       // connection events on stderr
  // --replay: clients get this recording's answers instead of the simulated market.
  std::shared_ptr<Replay> replay;
};

}  // namespace ostrel::simgw
