/*
 * Generates broken depth rows, prints and frames and checks that a client can still split the
 * bytes into frames, refuse the content and carry on. Bytes pass through payloads, which uses the
 * wire library's FrameReader. Depth rows then become text fields that ListBook accepts or refuses.
 * Keeping fields as text lets the tests see spellings such as "1e999" exactly as sent.
 */
#include "simgw/junk.hpp"

#include <gtest/gtest.h>

#include <set>

#include "ibkr/wire/decoders.hpp"
#include "ibkr/wire/frame.hpp"
#include "list_book.hpp"

namespace ostrel::simgw {
namespace {

using testing::ListBook;

// The payloads of the frames in `bytes`, checking they are whole.
std::vector<std::string> payloads(std::string_view bytes) {
  ibkr::wire::FrameReader reader;
  auto space = reader.prepare(bytes.size());
  std::copy(bytes.begin(), bytes.end(), space.data());
  reader.commit(bytes.size());
  std::vector<std::string> out;
  for (;;) {
    auto next = reader.next();
    EXPECT_TRUE(next.has_value());
    // The outer check is for a framing error, the inner one for having no further whole frame. An
    // incomplete tail ends the loop quietly, so callers also check the number of payloads.
    if (!next || !*next) break;
    out.emplace_back(**next);
  }
  return out;
}

// Every junk row is one a careful client refuses, whatever the state of the book, and the
// spoiled field varies.
TEST(Junk, DepthRowsAreRefusedAndVaried) {
  for (const int rows : {1, 10}) {
    DepthModel model(3, 18725, rows, false);
    ListBook client(rows);
    Junk junk(9);
    std::set<std::string> prices;
    std::set<std::string> sizes;
    std::set<std::string> operations;
    std::set<std::string> sides;
    std::set<std::string> positions;
    for (int step = 0; step < 3000; ++step) {
      // Model and client take the same valid row first, so the junk row is made for and judged
      // against the same book.
      ASSERT_TRUE(client.apply(model.next()));
      std::string out;
      junk.append_depth_row(out, 193, 7, step % 2 == 0, true, model);
      const auto frames = payloads(out);
      ASSERT_EQ(frames.size(), 1u);
      const auto row = testing::depth_fields(frames[0]);
      ASSERT_TRUE(row.has_value());
      // Copies are needed because a refused row must leave both sides exactly as they were, not
      // just return false.
      const auto before_bids = client.bids;
      const auto before_asks = client.asks;
      ASSERT_FALSE(client.apply(*row)) << "step " << step;
      ASSERT_EQ(client.bids, before_bids);
      ASSERT_EQ(client.asks, before_asks);
      prices.insert(row->price);
      sizes.insert(row->size);
      operations.insert(row->operation);
      sides.insert(row->side);
      positions.insert(row->position);
    }
    // "1e999" and "1e400" are well-formed numbers too large for a double. strtod turns them into
    // infinity, which ListBook refuses like "inf" itself.
    for (const char* v : {"nan", "1e999", "1e400", "inf"}) EXPECT_TRUE(prices.contains(v)) << v;
    for (const char* v : {"inf", "nan"}) EXPECT_TRUE(sizes.contains(v)) << v;
    EXPECT_TRUE(operations.contains("7"));
    EXPECT_TRUE(sides.contains("5"));
    // For ten rows these are -3, 12 and 57, which lie outside the valid positions 0 to 9.
    for (const auto v : {-3, rows + 2, rows + 47}) {
      EXPECT_TRUE(positions.contains(std::to_string(v))) << v;
    }
  }
}

TEST(Junk, PrintsArePricedNanOrInfinite) {
  Junk junk(5);
  std::set<std::string> prices;
  for (int i = 0; i < 200; ++i) {
    const auto frames = payloads(junk.print(3, 2, 1705329002));
    ASSERT_EQ(frames.size(), 1u);
    const auto f = testing::split_fields(frames[0]);
    // The field count must hold before the fields are indexed; the price is field 4.
    ASSERT_EQ(f.size(), 9u);
    EXPECT_EQ(f[0], "99");
    EXPECT_EQ(f[1], "3");
    const double price = std::strtod(f[4].c_str(), nullptr);
    EXPECT_FALSE(std::isfinite(price)) << f[4];
    prices.insert(f[4]);
  }
  EXPECT_TRUE(prices.contains("nan"));
  EXPECT_TRUE(prices.contains("inf"));
}

// Whole frames whose content does not decode, at a version with and one without the smart-depth
// flag; the frame after each one reads normally.
TEST(Junk, MalformedFramesAreWholeButDoNotDecode) {
  for (const int version : {193, 146, 140}) {
    for (std::uint64_t kind = 0; kind < 5; ++kind) {
      SCOPED_TRACE(std::to_string(version) + " kind " + std::to_string(kind));
      std::string bytes = malformed_frame(version, kind, 1002);
      // The valid message behind the broken one proves the broken frame's length is right, since a
      // wrong length would make the reader lose its place.
      bytes += next_valid_id(5);
      const auto frames = payloads(bytes);
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_FALSE(ibkr::wire::decode(frames[0], version).has_value());
      const auto after = ibkr::wire::decode(frames[1], version);
      ASSERT_TRUE(after.has_value());
      EXPECT_TRUE(std::holds_alternative<ibkr::wire::NextValidId>(*after));
    }
  }
}

}  // namespace
}  // namespace ostrel::simgw
