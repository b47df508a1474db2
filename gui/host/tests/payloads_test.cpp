/*
 * Holds the JSON that the host's writers produce against three references: the declared page
 * protocol, the stored goldens and the JSON library's own reading. samples() fills payload
 * structs, writes them with to_json and parses the text back, grouped by event name. Checker then
 * walks each sample beside its declared type, and the same samples are compared with the golden
 * file. Json is the ordered variant, so a key that changes place counts as a difference in both
 * checks. The remaining tests hold the default depth, symbol normalising and number and string
 * writing to their own cases.
 */
#include "payloads.hpp"

#include "config/args.hpp"
#include "json_text.hpp"
#include "page_events.hpp"
#include "symbol.hpp"
#include "tape_memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace ostrel::gui {
namespace {

using Json = nlohmann::ordered_json;

// A file that can't be opened leaves the text empty, which parse rejects by throwing, so the test
// fails instead of going on with a null document.
Json read_json(const std::string& name) {
  std::ifstream in(std::string(OSTREL_PROTOCOL_DIR) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Checks `value` against a type of the declaration (string, integer, number, boolean, a limit's
// name, a shape's name, T[], (T, U), T?); each fault as "where: what".
class Checker {
 public:
  explicit Checker(Json declaration) : d_(std::move(declaration)) {}

  // Faults of an earlier call are cleared first, so one Checker serves many values. `at` is the
  // path put before each fault, extended as visit goes deeper.
  std::vector<std::string> check(const Json& value, std::string type, const std::string& at) {
    faults_.clear();
    visit(value, std::move(type), at);
    return faults_;
  }

 private:
  void fault(const std::string& at, const std::string& what) {
    faults_.push_back(at + ": " + what);
  }

  // Peels the type from its end, so the last suffix is the outermost. With "(string, integer)[]"
  // and [["NYSE",300]] at "x", the list is stripped first, the tuple is checked at "x[0]", and its
  // parts at "x[0][0]" and "x[0][1]".
  void visit(const Json& v, std::string type, const std::string& at) {
    // Null passes only here. Without the '?' it goes on to the tests below and is reported as a
    // mismatch.
    if (type.ends_with('?')) {
      if (v.is_null()) return;
      type.pop_back();
    }
    const std::string got = v.dump();
    if (type.ends_with("[]")) {
      if (!v.is_array()) return fault(at, "expected " + type + ", got " + got);
      type.resize(type.size() - 2);
      for (std::size_t i = 0; i < v.size(); ++i)
        visit(v[i], type, at + "[" + std::to_string(i) + "]");
    } else if (type.starts_with('(')) {
      // "(string, integer)" gives "string" and " integer", whose leading space is dropped. The
      // split is at every comma, so a part must be a type with no comma of its own.
      std::vector<std::string> parts;
      std::stringstream list(type.substr(1, type.size() - 2));
      for (std::string part; std::getline(list, part, ',');) {
        parts.push_back(part.substr(part.find_first_not_of(' ')));
      }
      // The sizes must agree before the loop, which indexes the value by the number of declared
      // parts.
      if (!v.is_array() || v.size() != parts.size())
        return fault(at, "expected " + type + ", got " + got);
      for (std::size_t i = 0; i < parts.size(); ++i)
        visit(v[i], parts[i], at + "[" + std::to_string(i) + "]");
    } else if (type == "string") {
      if (!v.is_string()) fault(at, "expected a string, got " + got);
    } else if (type == "integer") {
      // Signed and unsigned integers both pass, but 2.0 does not, as the parser keeps it as a
      // float. "number" below takes either.
      if (!v.is_number_integer()) fault(at, "expected an integer, got " + got);
    } else if (type == "number") {
      if (!v.is_number()) fault(at, "expected a number, got " + got);
    } else if (type == "boolean") {
      if (!v.is_boolean()) fault(at, "expected a boolean, got " + got);
    } else if (d_["limits"].contains(type) && d_["limits"][type].contains("texts")) {
      // A limit that lists "texts" is a closed set of values. One without them is no type and
      // falls through to the branches below.
      const auto& texts = d_["limits"][type]["texts"];
      if (std::find(texts.begin(), texts.end(), v) == texts.end())
        fault(at, "not a " + type + ": " + got);
    } else if (d_["shapes"].contains(type)) {
      // A shape is a list of [key, type] pairs, not an object, which gives its keys a declared
      // order.
      const Json& keys = d_["shapes"][type];
      if (!v.is_object()) return fault(at, "expected a " + type + " object, got " + got);
      std::vector<std::string> want;
      std::vector<std::string> have;
      for (const auto& k : keys) want.push_back(k[0]);
      for (const auto& [k, _] : v.items()) have.push_back(k);
      // Compares the names in order, so a missing, extra or moved key is a fault. Returning here
      // also keeps the loop below from indexing a const object by a key it lacks.
      if (have != want) {
        return fault(at, "keys of " + type + " are " + Json(have).dump() + ", declared " +
                             Json(want).dump());
      }
      for (const auto& k : keys)
        visit(v[k[0].get<std::string>()], k[1], at + "." + k[0].get<std::string>());
    } else {
      // A misspelt type name in the declaration ends up here, so it can't pass unchecked.
      fault(at, "undeclared type " + type);
    }
  }

  Json d_;
  std::vector<std::string> faults_;
};

// Payloads from the writers, named by what they show: the samples the page tests load in place of
// a hand-made host. Run with OSTREL_UPDATE_GOLDENS=1 to write them after a deliberate change.
Json samples() {
  Json out;
  // Parsing throws on malformed text, so a writer that breaks JSON fails before any comparison.
  auto add = [&](std::string_view group, const char* name, const std::string& text) {
    out[std::string(group)][name] = Json::parse(text);
  };

  StatePayload start;
  start.depth = 7;
  start.ibkr_rows = 10;
  add("get_state", "start", to_json(start));

  TapeMemory tape;
  // The same two prints serve as the state's tape and as the "trade-update" samples further down.
  const TradePayload buy = tape.add({"14:30:00", 10.5, 100, "NASDAQ", 1'700'000'000}, 10.49, 10.5);
  const TradePayload sell = tape.add({"14:30:01", 10.49, 300, "ARCA", 1'700'000'001}, 10.49, 10.5);
  StatePayload running;
  running.symbol = "ABAT";
  running.connected = true;
  running.depth = 7;
  // A negative row count is written as its unsigned 32-bit pattern, so -1 shows as 4294967295.
  running.ibkr_rows = -1;
  running.company_info = CompanyInfoPayload{"American Battery", "", "", std::nullopt};
  running.status.feed = 1;
  running.status.state = FeedState::Connected;
  running.venue_coverage = ibkr::VenueCoverage{{"IEX", "ARCA"}, {}, {"NSDQ"}};
  running.tape_end = "Trades for ABAT refused: [10189] no \"ticks\"";
  running.recording = record::RecorderStatus{"/tmp/day.rec", true, 0, std::nullopt};
  running.tape = {buy, sell};
  add("get_state", "running", to_json(running));

  // One object is changed from sample to sample, so whatever is not reset carries over:
  // "reconnecting" still has symbol IBM and feed 3.
  ConnectionStatusPayload status;
  status.connected = true;
  status.symbol = "IBM";
  status.ibkr_rows = 10;
  status.feed = 3;
  status.state = FeedState::Connected;
  add(page_events::kConnectionStatus, "connected", to_json(status));
  status.connected = false;
  status.state = FeedState::Reconnecting;
  status.reason = "connection to 127.0.0.1:4002 closed by the gateway";
  status.retry_in = 2;
  status.attempt = 2;
  add(page_events::kConnectionStatus, "reconnecting", to_json(status));
  status.state = FeedState::Offline;
  // Both were set for "reconnecting" and would otherwise appear in the offline sample too.
  status.retry_in.reset();
  status.attempt.reset();
  status.reason = "Gateway lost the broker's servers";
  status.recording = record::RecorderStatus{"/tmp/a \"b\".rec", false, 1234, "cannot write: x"};
  add(page_events::kConnectionStatus, "offline_recording_failed", to_json(status));

  add(page_events::kCompanyInfo, "apple",
      to_json(CompanyInfoPayload{"Apple Inc", "Technology", "Computers", 0.01}));
  add(page_events::kRecordingStatus, "frames_lost",
      to_json(record::RecorderStatus{"/tmp/day.rec", true, 1234, std::nullopt}));

  add(page_events::kDepthUpdate, "empty", to_json(DepthUpdatePayload{}));
  DepthUpdatePayload depth;
  depth.bids = {{187.25, 400, {{"NYSE", 300}, {"", 100}}, 0}};
  depth.asks = {{187.27, 500, {{"ARCA", 500}}, 200}};
  // The subtraction leaves a double slightly off 0.02, so the golden holds the unrounded value.
  depth.spread = 187.27 - 187.25;
  depth.best_bid = 187.25;
  depth.best_ask = 187.27;
  depth.update_count = 42;
  depth.pressure = 0.8;
  depth.pressure_z = -0.5;
  depth.cumulative_delta = 2.5;
  depth.upticks = 20;
  depth.downticks = 4;
  depth.resets = 1;
  add(page_events::kDepthUpdate, "one_level", to_json(depth));

  add(page_events::kTradeUpdate, "buy", to_json(buy));
  add(page_events::kTradeUpdate, "sell", to_json(sell));
  add(page_events::kVenueCoverage, "partial",
      to_json(ibkr::VenueCoverage{{"NSDQ", "ARCA"}, {"CHX"}, {"IEX"}}));
  add(page_events::kTapeEnded, "refused",
      to_json(TapeEndPayload{"Trades for ABAT refused: [10092] x"}));
  return out;
}

// Every event and the state, written as declared, and as the page tests read them: a key renamed,
// moved or retyped on the host's side fails here, and on the page's side there.
TEST(Protocol, PayloadsAreAsDeclaredAndAsTheGoldens) {
  const Json declaration = read_json("page_protocol.json");
  Checker checker(declaration);
  const Json got = samples();

  // get_state answers a command and is not among the declared events, so its type is added by
  // hand.
  std::map<std::string, std::string> payload_of{{"get_state", "state"}};
  for (const auto& e : declaration["events"]) payload_of[e["name"]] = e["payload"];
  for (const auto& [group, type] : payload_of) {
    ASSERT_TRUE(got.contains(group)) << group << " has no sample";
  }
  for (const auto& [group, named] : got.items()) {
    // Tested before payload_of[group] below, which would insert an empty type for an unknown
    // group.
    ASSERT_TRUE(payload_of.contains(group)) << group << " is not declared";
    for (const auto& [name, value] : named.items()) {
      EXPECT_THAT(checker.check(value, payload_of[group], group + "/" + name),
                  ::testing::IsEmpty());
    }
  }

  const std::string goldens = std::string(OSTREL_PROTOCOL_DIR) + "/golden_payloads.json";
  // Only the variable's presence counts, not its value. The temporary stream closes at the end of
  // the statement, so the read below sees the complete new file.
  if (std::getenv("OSTREL_UPDATE_GOLDENS") != nullptr) {
    std::ofstream(goldens) << got.dump(2) << '\n';
  }
  const Json golden = read_json("golden_payloads.json");
  // The loop below walks only the current samples; the count shows a group left over in the
  // goldens.
  EXPECT_EQ(golden.size(), got.size()) << "the goldens have another set of events";
  for (const auto& [group, named] : got.items()) {
    for (const auto& [name, value] : named.items()) {
      // golden is const, so each key is looked up before it is indexed. A null pointer stands for
      // a sample with no golden and fails below.
      const Json* kept = golden.contains(group) && golden[group].contains(name)
                             ? &golden[group][name]
                             : nullptr;
      EXPECT_TRUE(kept != nullptr && *kept == value)
          << group << "/" << name << " is now " << value.dump()
          << "\nif the writers changed on purpose, run this test with OSTREL_UPDATE_GOLDENS=1";
    }
  }

  // The check sees what drifted before: a count sent as a flag, a key renamed.
  Json drifted = got["recording-status"]["frames_lost"];
  // Assigning to an existing key keeps its place, so the key check passes and the type is the
  // single fault.
  drifted["frames_lost"] = true;
  EXPECT_THAT(checker.check(drifted, "recording", "r"),
              ::testing::ElementsAre("r.frames_lost: expected an integer, got true"));
  Json renamed = got["company-info"]["apple"];
  // The new key goes to the end and the old one is erased. Checker stops at the differing key
  // list, hence one fault and not two.
  renamed["name"] = renamed["long_name"];
  renamed.erase("long_name");
  EXPECT_THAT(checker.check(renamed, "company", "c"), ::testing::SizeIs(1));
}

// The command line's default depth lives with the options; it is the declared one.
TEST(Protocol, TheDefaultDepthIsTheDeclared) {
  const Json limits = read_json("page_protocol.json")["limits"];
  EXPECT_EQ(config::default_args().depth, limits["depth_default"]["value"].get<std::uint64_t>());
}

// The symbol box's normalising, from the cases the page's test reads too.
TEST(Protocol, SymbolsNormaliseAsOnThePage) {
  for (const auto& c : read_json("symbol_cases.json")) {
    EXPECT_EQ(normalize_symbol(c[0].get<std::string>()), c[1].get<std::string>()) << c[0];
  }
}

TEST(Payloads, DepthEventMatchesTheLibrarysReading) {
  DepthUpdatePayload p;
  p.bids = {{187.25, 400, {{"NYSE", 300}, {"", 100}}}};
  p.asks = {{187.27, -5, {{"ARCA", -5}}}};
  p.spread = 187.27 - 187.25;
  p.best_bid = 187.25;
  p.best_ask = 187.27;
  // The largest 64-bit unsigned value: passing through a double on the way would round it and fail
  // the comparison below.
  p.update_count = 18446744073709551615ull;
  p.pressure = 1.0;
  p.pressure_z = -0.5;
  // The sum is 0.30000000000000004, which reads back equal only if the writer keeps 17 significant
  // digits.
  p.cumulative_delta = 0.1 + 0.2;
  p.upticks = 20;
  const std::string text = to_json(p);
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bids", "asks", "spread", "best_bid", "best_ask",
                                            "update_count", "pressure", "pressure_z",
                                            "cumulative_delta", "upticks", "downticks", "resets"}));
  EXPECT_EQ(j["bids"][0]["exchanges"].dump(), R"([["NYSE",300],["",100]])");
  EXPECT_EQ(j["spread"].get<double>(), 187.27 - 187.25);  // unrounded, reads back exactly
  EXPECT_EQ(j["cumulative_delta"].get<double>(), 0.1 + 0.2);
  EXPECT_EQ(j["update_count"].get<std::uint64_t>(), 18446744073709551615ull);
  // Searched in the text because the parsed values 1 and 1.0 compare equal: a whole double must
  // keep its ".0".
  EXPECT_NE(text.find(R"("pressure":1.0,)"), std::string::npos);
}

TEST(JsonText, NumbersAndStringsAreValidJsonThatReadsBack) {
  const double doubles[] = {0.0, -0.0, 1.0, 0.1, 1e-7, 123456789012.5, 1e300, -2.5e-300, 187.25};
  for (double d : doubles) {
    std::string out;
    json_text::append_double(out, d);
    EXPECT_EQ(nlohmann::json::parse(out).get<double>(), d) << out;
  }
  // JSON has no notation for NaN or infinity, so both are written as null.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out;
    json_text::append_double(out, d);
    EXPECT_EQ(out, "null");
  }
  // The last text is given its length, 5, because a plain literal would end at the NUL and lose
  // the "x".
  const std::string texts[] = {"plain", "quote\" back\\slash", "ctl\x01\n\t", "SOCIÉTÉ",
                               std::string("nul\0x", 5)};
  for (const auto& t : texts) {
    std::string out;
    json_text::append_string(out, t);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), t) << out;
  }
  std::string bad;
  // Neither byte can occur in UTF-8, and the parser would reject them raw. Each becomes its own
  // U+FFFD, three bytes long, so two bad bytes give two replacements.
  json_text::append_string(bad, "bad\xff\xfe");
  EXPECT_EQ(nlohmann::json::parse(bad).get<std::string>(), "bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ostrel::gui
