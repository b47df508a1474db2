/*
 * Builds recordings from short scripts and gives tests a client to replay them to. The payload
 * makers number their content, recording_bytes encodes segments of such payloads into a complete
 * file image, and replay_of opens that image for a Server. Subscribed then connects, asks for
 * depth and prints, and gathers the answers with their arrival times. Recorded request ids differ
 * from the client's, so a payload made with the client's id is what a correctly rewritten frame
 * looks like.
 */
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "record/format.hpp"
#include "record/reader.hpp"
#include "requests.hpp"
#include "simgw/replay.hpp"
#include "simgw/server_messages.hpp"
#include "test_client.hpp"

// Recordings written with times of a test's choosing, and a client of their replay.
namespace ostrel::simgw::testing {

using record::StreamKind;
using Clock = std::chrono::steady_clock;

// 2026-01-02 14:30:00 UTC.
inline constexpr std::int64_t kStartUs = 1767364200LL * 1'000'000;
inline constexpr int kVersion = 176;
inline constexpr int kRecDepth = 5;
inline constexpr int kRecTrades = 6;

// Drops the four-byte length in front of a message, as recordings and next_payload deal in bare
// payloads.
inline std::string payload_of(std::string framed) { return framed.substr(4); }

// Every i gives a different payload, so a lost, repeated or swapped frame shows. For i = 3 it is
// an NSDQ row at 18728 (187.28) with size 400.
inline std::string depth_payload(int req_id, int i) {
  std::string out;
  append_depth_l2(out, kVersion, req_id,
                  DepthRow{book::DepthSide::Bid, book::DepthOperation::Insert, 0,
                           i % 2 ? "NSDQ" : "ARCA", 18725 + i, 100 * (i + 1)},
                  true);
  return payload_of(out);
}

// The exchange holds a comma and quotes on purpose, to put the CSV quoting to work.
inline std::string print_payload(int req_id, int i) {
  return payload_of(tick_by_tick_last(req_id, TradePrint{2, kStartUs / 1'000'000 + i, 187.5 + i,
                                                         100.0 + i, 0, "FINRA, \"D\"", ""}));
}

struct TimedFrame {
  std::int64_t us;  // since the segment began
  std::string payload;
};

struct SegmentScript {
  std::int64_t start_us = kStartUs;
  std::string symbol = "IBM";
  std::vector<TimedFrame> frames;
  int version = kVersion;
  std::vector<TimedFrame> before;  // recorded before the requests
};

// A recording with times of our choosing, written as the recorder writes one.
inline std::string recording_bytes(const std::vector<SegmentScript>& segments) {
  record::RecordEncoder enc;
  std::string raw;
  for (const auto& s : segments) {
    enc.segment(raw, record::SegmentInfo{s.start_us, s.version, "127.0.0.1:4002", 7});
    for (const auto& f : s.before) enc.frame(raw, f.us, f.payload);
    // The requests are stamped with the time of the last notice before them, so times do not run
    // backwards. With no such notices they fall at 0.
    const std::int64_t asked = s.before.empty() ? 0 : s.before.back().us;
    enc.subscription(raw, asked, {StreamKind::Depth, kRecDepth, 10, s.symbol});
    enc.subscription(raw, asked, {StreamKind::Trades, kRecTrades, 0, s.symbol});
    for (const auto& f : s.frames) enc.frame(raw, f.us, f.payload);
  }
  std::string z(ZSTD_compressBound(raw.size()), '\0');
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  // Adds a checksum to the end of the compressed frame, without which a flipped last byte would
  // not be a checksum error.
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  z.resize(ZSTD_compress2(ctx, z.data(), z.size(), raw.data(), raw.size()));
  ZSTD_freeCCtx(ctx);
  return record::file_header() + z;
}

inline std::shared_ptr<Replay> replay_of(const std::string& bytes, double speed,
                                         std::optional<std::int64_t> from = std::nullopt,
                                         bool loop = false) {
  auto replay = Replay::open(record::memory_source(bytes), speed, from, loop);
  // The error is only read when the check fails. EXPECT is used because ASSERT cannot leave a
  // function that returns a value; the caller then gets null.
  EXPECT_TRUE(replay) << replay.error();
  return replay ? *replay : nullptr;
}

// A client of the replay that asked for IBM's depth and prints.
struct Subscribed {
  explicit Subscribed(std::uint16_t port, std::string symbol = "IBM") : client(port) {
    // A constructor cannot use ASSERT either, so a failed connection is reported and the requests
    // are still sent.
    EXPECT_TRUE(client.connect_api(7));
    client.send(req_depth(client, 10, true, symbol));
    client.send(req_trades(client, symbol));
  }
  // Payloads answering our requests, with when they came; stops at `count` or a quiet second.
  std::vector<std::pair<Clock::time_point, std::string>> take(
      std::size_t count, std::chrono::milliseconds quiet = 1s) {
    std::vector<std::pair<Clock::time_point, std::string>> out;
    while (out.size() < count) {
      // The quiet time starts anew with each payload, also with those that are passed over for
      // their id.
      auto p = client.next_payload(quiet);
      if (!p) break;
      const auto field = request_id_field(*p, client.version());
      if (field && (field->id == kDepthReq || field->id == kTradeReq)) {
        out.emplace_back(Clock::now(), std::move(*p));
      }
    }
    return out;
  }
  TestClient client;
};

}  // namespace ostrel::simgw::testing
