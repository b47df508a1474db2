// libFuzzer target for the gateway wire codec: everything a hostile or broken gateway can reach.
//
// Input: byte 0 picks the server version (100 to 200), byte 1 the size of each socket read
// (1 to 256), and the rest is the byte stream as it would arrive from the gateway.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "ibkr/wire/decoders.hpp"
#include "ibkr/depth_mapping.hpp"
#include "ibkr/venue_coverage.hpp"
#include "ibkr/wire/encoders.hpp"
#include "ibkr/wire/field_reader.hpp"
#include "ibkr/wire/frame.hpp"
#include "ibkr/wire/unicode_escape.hpp"

namespace {

namespace wire = ostrel::ibkr::wire;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Reads every byte a record points at, so a view past its payload shows up under ASan.
std::size_t touch(std::string_view text) {
  std::size_t sum = 0;
  for (const char c : text) sum += static_cast<unsigned char>(c);
  return sum;
}

void exercise_message(const wire::Message& message, std::string_view payload) {
  std::visit(
      [&](const auto& m) {
        using T = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wire::MktDepthL2>) {
          check(inside(m.market_maker, payload) && m.market_maker.size() <= 32);
          const auto update = ostrel::ibkr::to_depth_update(m);
          check(update ? update->market_maker == m.market_maker : !update.error().reason.empty());
        } else if constexpr (std::is_same_v<T, wire::MktDepth>) {
          const auto update = ostrel::ibkr::to_depth_update(m);
          check(update ? update->market_maker.empty() : !update.error().reason.empty());
        } else if constexpr (std::is_same_v<T, wire::TickByTickLast>) {
          check(inside(m.exchange, payload) && inside(m.special_conditions, payload));
          check(m.exchange.size() <= 32 && m.special_conditions.size() <= 64);
          touch(m.exchange);
          touch(m.special_conditions);
          ostrel::ibkr::to_whole_size(m.size);
        } else if constexpr (std::is_same_v<T, wire::ErrorMessage>) {
          check(m.text.size() <= payload.size());
          check(m.text.size() <= 1024 + 3);  // bounded, with room for the ellipsis
          // Any error text may be a coverage notice: what it lists are short names.
          if (const auto coverage = ostrel::ibkr::parse_venue_coverage(m.text)) {
            for (const auto* part : {&coverage->depth, &coverage->top, &coverage->missing}) {
              for (const auto& name : *part) check(!name.empty() && name.size() <= 32);
            }
          }
        } else if constexpr (std::is_same_v<T, wire::ContractData>) {
          check(m.long_name.size() <= payload.size());
        }
      },
      message);
}

// Typed reads in a rotating order: each either takes exactly one field or leaves the reader
// where it was.
void exercise_fields(std::string_view payload) {
  wire::FieldReader r(payload);
  for (int turn = 0;; ++turn) {
    const int before = r.index();
    bool ok = false;
    switch (turn % 6) {
      case 0:
        ok = r.read_int().has_value();
        break;
      case 1:
        ok = r.read_long().has_value();
        break;
      case 2:
        ok = r.read_double().has_value();
        break;
      case 3:
        ok = r.read_decimal().has_value();
        break;
      case 4:
        ok = r.read_bool().has_value();
        break;
      default: {
        auto text = r.read_string();
        ok = text.has_value();
        if (ok) check(inside(*text, payload) && text->find('\0') == std::string_view::npos);
        break;
      }
    }
    check(r.index() == before + (ok ? 1 : 0));
    if (!ok) {
      // A string read only fails at the end; skip malformed numbers to reach later fields.
      if (!r.skip(1)) return;
    }
  }
}

void exercise_unescape(std::string_view text) {
  const std::string out = wire::unescape_unicode(text);
  // An escape never grows: six bytes become at most three, twelve at most four.
  check(out.size() <= text.size());
  if (text.find('\\') == std::string_view::npos) check(out == text);
}

// Requests built from fuzzed text either are refused or frame back into the same fields.
void exercise_encoders(int version, std::string_view text) {
  const std::string_view symbol = text.substr(0, 12);
  const wire::Contract contract = wire::stock_contract(std::string(symbol));
  auto symbol_at = [&](const std::expected<std::string, wire::EncodeError>& request,
                       std::size_t index) {
    if (!request) return;
    wire::FrameReader reader;
    reader.feed(*request);
    auto frame = reader.next();
    check(frame && frame->has_value() && reader.buffered() == 0);
    wire::FieldReader fields(**frame);
    check(fields.skip(index).has_value());
    auto got = fields.read_string();
    check(got && *got == symbol);
  };
  symbol_at(wire::req_contract_details(version, 1, contract), 4);
  symbol_at(wire::req_mkt_depth(version, 2, contract, 10), 4);
  symbol_at(wire::req_tick_by_tick(version, 3, contract, "AllLast", 0, false), 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int version = 100 + data[0] % 101;
  const std::size_t read_size = 1 + data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  wire::FrameReader reader;
  bool failed = false;
  for (std::size_t pos = 0; pos < stream.size() && !failed; pos += read_size) {
    const std::string_view chunk = stream.substr(pos, read_size);
    // Both ways in: copied, and read straight into the reader's buffer.
    if ((pos / read_size) % 2 == 0) {
      reader.feed(chunk);
    } else {
      auto space = reader.prepare(chunk.size());
      check(space.size() >= chunk.size());
      chunk.copy(space.data(), chunk.size());
      reader.commit(chunk.size());
    }
    for (;;) {
      auto frame = reader.next();
      if (!frame) {
        check(!frame.error().text.empty() && reader.failed());
        failed = true;
        break;
      }
      if (!frame->has_value()) break;
      const std::string_view payload = **frame;
      check(payload.size() <= wire::kMaxFrameSize);
      if (auto message = wire::decode(payload, version)) {
        exercise_message(*message, payload);
      } else {
        check(!message.error().text().empty());
      }
      if (auto hello = wire::decode_server_hello(payload)) touch(hello->connection_time);
      exercise_fields(payload);
    }
  }
  exercise_unescape(stream);
  exercise_encoders(version, stream);
  return 0;
}
