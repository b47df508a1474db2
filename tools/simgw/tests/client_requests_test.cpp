/*
 * Decodes request payloads and hello strings and compares the typed results with known values.
 * Recorded messages from a JSON file are replayed at the server version they are filed under,
 * while hand-built payloads pin the version-dependent depth layout, the refusals and the hello
 * forms. decode_request gets the payload alone, so recorded frames lose their header first and
 * hand-built ones start at the message id.
 */
#include "simgw/client_requests.hpp"

#include <gtest/gtest.h>

#include "ibkr/wire/frame.hpp"
#include "vectors.hpp"

namespace ostrel::simgw {
namespace {

using testing::from_hex;
using testing::load_vectors;

// Reads every request a third-party client sent at each server version.
TEST(ClientRequests, DecodeCapturedRequestsAtEveryVersion) {
  const auto vectors = load_vectors("captured-requests.json");
  int checked = 0;
  for (const auto& [version_text, messages] : vectors["byServerVersion"].items()) {
    const int v = std::stoi(version_text);
    for (const auto& m : messages) {
      const auto name = m["name"].get<std::string>();
      SCOPED_TRACE(version_text + " " + name);
      const auto bytes = from_hex(m["hex"].get<std::string>());
      if (name == "HANDSHAKE") {
        // The hello text starts at byte 8, after the four bytes checked here and four more. The
        // explicit length keeps the NUL in the expected string, which a plain literal would lose.
        ASSERT_EQ(bytes.substr(0, 4), std::string("API\0", 4));
        EXPECT_EQ(parse_hello(bytes.substr(8)), (HelloRange{100, 193}));
        ++checked;
        continue;
      }
      const auto decoded = decode_request(bytes.substr(ibkr::wire::kFrameHeaderSize), v);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
      if (name == "START_API") {
        EXPECT_EQ(std::get<StartApi>(*decoded), StartApi{7});
      } else if (name == "REQ_CONTRACT_DATA") {
        const auto& r = std::get<ContractDetailsRequest>(*decoded);
        EXPECT_EQ(r.req_id, std::stoi(m["fields"].at(2).get<std::string>()));
        EXPECT_EQ(r.symbol, m["fields"].at(4).get<std::string>());
      } else if (name == "REQ_MKT_DEPTH") {
        EXPECT_EQ(std::get<MktDepthRequest>(*decoded), (MktDepthRequest{1002, "IBM", 10, true}));
      } else if (name == "CANCEL_MKT_DEPTH") {
        EXPECT_EQ(std::get<CancelMktDepth>(*decoded), CancelMktDepth{1002});
      } else if (name == "REQ_TICK_BY_TICK_DATA") {
        EXPECT_EQ(std::get<TickByTickRequest>(*decoded),
                  (TickByTickRequest{1003, "IBM", "AllLast"}));
      } else if (name == "CANCEL_TICK_BY_TICK_DATA") {
        EXPECT_EQ(std::get<CancelTickByTick>(*decoded), CancelTickByTick{1003});
      } else {
        // An unlisted name fails the test but lets the remaining messages run, and it does not
        // count as checked.
        ADD_FAILURE() << "unexpected request " << name;
        continue;
      }
      ++checked;
    }
  }
  // An empty or shortened vector file would pass the loops without checking much, so at least 63
  // messages must have been compared.
  EXPECT_GE(checked, 7 * 9);
}

// Below 146 there is no smart-depth flag, and below 149 no primary exchange before currency.
TEST(ClientRequests, DepthRequestLayoutFollowsTheVersion) {
  // Each field gets a closing NUL, empty ones and the last included, so {"10", "5"} becomes five
  // bytes.
  const auto payload = [](std::initializer_list<std::string_view> fields) {
    std::string p;
    for (const auto f : fields) p.append(f).push_back('\0');
    return p;
  };
  const auto v145 = decode_request(payload({"10", "5", "7", "0", "AAPL", "STK", "", "0", "", "",
                                            "SMART", "USD", "", "", "5", ""}),
                                   145);
  ASSERT_TRUE(v145.has_value());
  EXPECT_EQ(std::get<MktDepthRequest>(*v145), (MktDepthRequest{7, "AAPL", 5, false}));

  // Counting from 0, the extra empty field after SMART moves the row count from field 14 to field
  // 15, and the "0" behind it is the smart-depth flag.
  const auto v149 = decode_request(payload({"10", "5", "7", "0", "AAPL", "STK", "", "0", "", "",
                                            "SMART", "", "USD", "", "", "20", "0", ""}),
                                   149);
  ASSERT_TRUE(v149.has_value());
  EXPECT_EQ(std::get<MktDepthRequest>(*v149), (MktDepthRequest{7, "AAPL", 20, false}));
}

TEST(ClientRequests, MalformedOrUnknownRequests) {
  // Non-numeric request id; a request cut short.
  EXPECT_FALSE(decode_request(std::string("98\0x\0", 5), 193).has_value());
  // The literal is split because "\0" directly followed by a digit would be read as one octal
  // escape. The length of 7 keeps the embedded NULs.
  EXPECT_FALSE(decode_request(std::string("10\0"
                                          "5\0"
                                          "7\0",
                                          7),
                              193)
                   .has_value());
  // An id without a type of its own is not an error: it decodes to OtherRequest, which is compared
  // by the id alone.
  const auto other = decode_request(std::string("59\0"
                                                "1\0"
                                                "3\0",
                                                7),
                                    193);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(std::get<OtherRequest>(*other), OtherRequest{59});
}

TEST(ClientRequests, HelloRanges) {
  struct Case {
    std::string_view text;
    std::optional<HelloRange> range;
  };
  // A single version stands for both ends of the range, and text after a space is ignored. A
  // reversed range, a missing "v" or an absent bound is refused.
  const Case cases[] = {
      {"v100..193", HelloRange{100, 193}},
      {"v176", HelloRange{176, 176}},
      {"v100..193 +PACEAPI", HelloRange{100, 193}},
      {"v193..100", std::nullopt},
      {"100..193", std::nullopt},
      {"v", std::nullopt},
      {"vabc", std::nullopt},
      {"v100..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hello(c.text), c.range) << c.text;
}

}  // namespace
}  // namespace ostrel::simgw
