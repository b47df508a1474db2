/*
 * Checks the greeting that opens a connection and the FrameReader that cuts a byte stream back
 * into payloads. Bytes enter through feed(), or through prepare() and commit() when the caller
 * writes straight into the buffer, and next() then hands out one payload at a time. Its result has
 * three outcomes: an error, an empty optional when more bytes are needed, or a payload. The tests
 * split streams at awkward places, since a socket keeps no frame boundaries.
 */
#include "ibkr/wire/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ostrel::ibkr::wire {
namespace {

using namespace std::string_literals;

// Turns each pair of hex digits into a byte; a single digit left over at the end is ignored.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Puts the length header before the payload. An empty payload gives a bare header with length 0.
std::string framed(const std::string& payload) {
  std::string out(4, '\0');
  put_frame_length(out.data(), static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

// Every payload the reader yields until it needs more bytes.
std::vector<std::string> drain(FrameReader& reader) {
  std::vector<std::string> out;
  for (;;) {
    auto next = reader.next();
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(next.has_value()) << next.error().text;
    if (!next || !*next) return out;
    // Copies the payload out, because it is only valid until the reader receives more bytes.
    out.emplace_back(**next);
  }
}

TEST(EncodeHello, AnnouncesTheClientRange) {
  // The byte before the version text is its length: 9 for "v100..193". Equal ends shrink to one
  // version, "v176", with length 4.
  EXPECT_EQ(encode_hello(), "API\0\0\0\0\x09v100..193"s);
  EXPECT_EQ(encode_hello(176, 176), "API\0\0\0\0\x04v176"s);
}

TEST(FrameReader, YieldsEveryCraftedResponseWhateverTheChunking) {
  std::ifstream in(OSTREL_VECTORS_DIR "/crafted-responses.json");
  ASSERT_TRUE(in) << "vectors not found";
  const auto vectors = nlohmann::json::parse(in);
  for (const auto& [version, frames] : vectors.at("byServerVersion").items()) {
    std::string stream;
    std::vector<std::string> expected;
    for (const auto& f : frames) {
      const std::string bytes = from_hex(f.at("hex").get<std::string>());
      stream += bytes;
      expected.push_back(bytes.substr(kFrameHeaderSize));
    }
    // A chunk of 1 splits every header as well as the payloads, while stream.size() delivers all
    // frames in one go.
    for (const std::size_t chunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}, stream.size()}) {
      SCOPED_TRACE("version " + version + ", chunk " + std::to_string(chunk));
      FrameReader reader;
      std::vector<std::string> got;
      for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - pos);
        reader.feed({stream.data() + pos, n});
        for (auto& p : drain(reader)) got.push_back(std::move(p));
      }
      EXPECT_EQ(got, expected);
      EXPECT_EQ(reader.buffered(), 0u);
    }
  }
}

TEST(FrameReader, ReadsStraightIntoItsOwnBuffer) {
  const std::string stream = framed(
                                 "9\0"s
                                 "1\0"s
                                 "1\0"s) +
                             framed(
                                 "52\0"s
                                 "1\0"s
                                 "1001\0"s);
  FrameReader reader;
  std::size_t pos = 0;
  std::vector<std::string> got;
  while (pos < stream.size()) {
    // Small reads, as a socket may return them.
    auto space = reader.prepare(5);
    // prepare() may offer more room than was asked for, hence a lower bound.
    ASSERT_GE(space.size(), 5u);
    const std::size_t n = std::min<std::size_t>(5, stream.size() - pos);
    std::copy_n(stream.data() + pos, n, space.data());
    // Only n bytes are real: the stream is 24 bytes long, so the fifth read fills just 4 of the 5
    // requested.
    reader.commit(n);
    pos += n;
    for (auto& p : drain(reader)) got.push_back(std::move(p));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"9\0"s
                                           "1\0"s
                                           "1\0"s,
                                           "52\0"s
                                           "1\0"s
                                           "1001\0"s}));
}

TEST(FrameReader, PayloadsStayValidUntilMoreBytesArrive) {
  FrameReader reader;
  // The last frame is cut to 6 bytes, its header and two bytes of payload, so it must stay
  // pending.
  const std::string stream =
      framed("first\0"s) + framed("second\0"s) + framed("third\0"s).substr(0, 6);
  reader.feed(stream);
  auto a = reader.next();
  auto b = reader.next();
  ASSERT_TRUE(a && *a && b && *b);
  // Read only after the second next(), so that call must not have moved or overwritten the first
  // payload.
  EXPECT_EQ(**a, "first\0"s);
  EXPECT_EQ(**b, "second\0"s);
  auto pending = reader.next();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->has_value());
  EXPECT_EQ(reader.buffered(), 6u);
}

TEST(FrameReader, WaitsForATruncatedFrameAndAcceptsAnEmptyOne) {
  FrameReader reader;
  const std::string frame = framed(
      "13\0"s
      "1\0"s);
  reader.feed({frame.data(), frame.size() - 1});
  auto none = reader.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  reader.feed({frame.data() + frame.size() - 1, 1});
  // An empty frame yields an empty payload, which is distinct from the empty optional that means
  // more bytes are needed.
  reader.feed(framed(""));
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"13\0"s
                                                     "1\0"s,
                                                     ""}));
}

TEST(FrameReader, RefusesAnOversizedFrameForGood) {
  struct Case {
    std::uint32_t length;
    bool refused;
  };
  // The bound is exclusive: 0x1000000 is exactly 16 MiB and is refused, while 0xFFFFFF, one byte
  // less, is accepted and simply waits for its payload.
  for (const Case c : {Case{0xFFFFFF, false}, Case{0x1000000, true}, Case{0xFFFFFFFF, true}}) {
    SCOPED_TRACE(c.length);
    FrameReader reader;
    std::string header(4, '\0');
    put_frame_length(header.data(), c.length);
    // Only the header is fed, so the refusal has to come from the length alone, before any payload
    // is buffered.
    reader.feed(header);
    auto next = reader.next();
    if (!c.refused) {
      ASSERT_TRUE(next);
      EXPECT_FALSE(next->has_value());
      continue;
    }
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text,
              "frame of " + std::to_string(c.length) + " bytes exceeds the 16 MiB limit");
    // The stream cannot be trusted after this: no later frame comes out.
    reader.feed(
        framed("9\0"s
               "1\0"s
               "1\0"s));
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.failed());
  }
}

TEST(FrameReader, KeepsItsBufferBoundedOverALongSession) {
  FrameReader reader;
  const std::string frame = framed(
      "13\0"s
      "1\0"s
      "1002\0"s
      "0\0"s
      "NYSE\0"s
      "0\0"s
      "1\0"s
      "187.25\0"s
      "300\0"s
      "1\0"s);
  std::size_t frames = 0;
  for (int i = 0; i < 100000; ++i) {
    // A split frame stays buffered across reads; the consumed prefix must not pile up.
    reader.feed({frame.data(), 10});
    frames += drain(reader).size();
    reader.feed({frame.data() + 10, frame.size() - 10});
    frames += drain(reader).size();
    // Free room plus pending bytes stands for the space in use. Each frame is 38 bytes, so 3.8 MB
    // pass through in total, and a buffer that kept its consumed bytes would soon break the 64 KiB
    // bound.
    ASSERT_LE(reader.prepare(1).size() + reader.buffered(), 64u * 1024);
  }
  EXPECT_EQ(frames, 100000u);
}

}  // namespace
}  // namespace ostrel::ibkr::wire
