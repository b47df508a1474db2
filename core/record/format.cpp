/*
 * Writes and reads a binary recording: a fixed header, then records made of a type byte, a varint
 * body length and the body. RecordEncoder builds the body, puts the head before it and appends
 * both to the caller's string; on the way back read_head parses type and length, and RecordDecoder
 * checks and unpacks the body. Times are stored as steps from the record before, so encoder and
 * decoder each keep last_us_, restart it at a segment and must handle records in file order.
 */
#include "record/format.hpp"

#include <fmt/format.h>

#include <cstring>

namespace ostrel::record {

namespace {

// Seven bits go into each byte, lowest first, with the top bit set on all but the last: 300
// becomes AC 02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Folds the sign into the lowest bit so that small negative values stay short: 0, -1, 1, -2 become
// 0, 1, 2, 3. Cast directly, -1 would take ten varint bytes.
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t unzigzag(std::uint64_t v) {
  // Negating the low bit gives 0 or -1, the mask that restores the sign: 3 becomes 1 ^ -1 = -2.
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

void put_str(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s);
}

// Shifting out one byte at a time keeps the file layout independent of the host's byte order.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t get_le(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    // There is no bounds check here, so the caller must know that at + bytes lies within s. Going
    // through unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
    // ones.
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return v;
}

// Reads fields of one record body; every read fails cleanly past its end.
struct BodyReader {
  std::string_view body;
  std::size_t pos = 0;

  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    // The last shift is 63, so at most ten bytes are read. An empty result means that the body
    // ended or that the tenth byte still announced another.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= body.size()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(body[pos++]);
      v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  std::optional<std::int64_t> signed_varint() {
    auto v = varint();
    if (!v) return std::nullopt;
    return unzigzag(*v);
  }
  std::optional<std::string_view> str() {
    auto n = varint();
    // Compared with the bytes left, not as pos + *n, which a huge length could wrap around.
    if (!n || *n > body.size() - pos) return std::nullopt;
    auto s = body.substr(pos, *n);
    pos += *n;
    return s;
  }
  std::optional<std::uint8_t> byte() {
    if (pos >= body.size()) return std::nullopt;
    return static_cast<std::uint8_t>(body[pos++]);
  }
  bool done() const { return pos == body.size(); }
};

// Ids and row counts are read as 64-bit values and must pass this before they are narrowed.
bool fits_i32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// What each field of a body can take at most: a varint 10 bytes, a text its length and bytes.
constexpr std::size_t kVarint = 10;
constexpr std::size_t kText = kVarint + kMaxTextBytes;

// read_head holds the announced length against these limits. A field added to a body must be added
// here too, or the largest records would be refused on reading. The lone 1 for a subscription is
// its kind byte.
std::size_t max_body_size(RecordType type) {
  switch (type) {
    case RecordType::Segment:
      return 3 * kVarint + kText;
    case RecordType::Subscription:
      return 3 * kVarint + 1 + kText;
    case RecordType::Frame:
      return kVarint + kMaxPayloadBytes;
    case RecordType::Gap:
      return 3 * kVarint;
  }
  return 0;
}

const char* type_name(RecordType type) {
  switch (type) {
    case RecordType::Segment:
      return "segment";
    case RecordType::Subscription:
      return "subscription";
    case RecordType::Frame:
      return "frame";
    case RecordType::Gap:
      return "gap";
  }
  return "unknown";
}

}  // namespace

std::string file_header(std::uint16_t version) {
  std::string out;
  put_le(out, kSkippableMagic, 4);
  // The size counts only what follows it: the magic and the two version bytes.
  put_le(out, kMagic.size() + 2, 4);
  out.append(kMagic);
  put_le(out, version, 2);
  return out;
}

std::expected<std::uint16_t, std::string> read_file_header(std::string_view bytes) {
  // The length test has to come first, as the reads after it rely on it. The version is returned
  // as found, with no check on its value.
  if (bytes.size() < kFileHeaderSize || get_le(bytes, 0, 4) != kSkippableMagic ||
      get_le(bytes, 4, 4) != kMagic.size() + 2 || bytes.substr(8, kMagic.size()) != kMagic) {
    return std::unexpected(std::string("not a recording (no recording header at byte 0)"));
  }
  return static_cast<std::uint16_t>(get_le(bytes, 8 + kMagic.size(), 2));
}

void RecordEncoder::head(std::string& out, RecordType type, std::size_t body_size) {
  out.push_back(static_cast<char>(type));
  put_varint(out, body_size);
}

// Call it exactly once per timed record, since it also moves the base: times 1000 and 1500 after a
// segment are stored as 1000 and 500.
std::int64_t RecordEncoder::delta(std::int64_t time_us) {
  const std::int64_t d = time_us - last_us_;
  last_us_ = time_us;
  return d;
}

void RecordEncoder::segment(std::string& out, const SegmentInfo& info) {
  // The first timed record after a segment thus stores its full time; the decoder restarts at the
  // same point.
  last_us_ = 0;
  body_.clear();
  put_varint(body_, static_cast<std::uint64_t>(info.utc_start_us));
  put_varint(body_, static_cast<std::uint64_t>(info.server_version));
  put_str(body_, info.address);
  put_varint(body_, zigzag(info.client_id));
  head(out, RecordType::Segment, body_.size());
  out += body_;
}

void RecordEncoder::subscription(std::string& out, std::int64_t time_us,
                                 const SubscriptionInfo& info) {
  body_.clear();
  put_varint(body_, zigzag(delta(time_us)));
  body_.push_back(static_cast<char>(info.kind));
  put_varint(body_, zigzag(info.request_id));
  put_varint(body_, zigzag(info.rows));
  put_str(body_, info.symbol);
  head(out, RecordType::Subscription, body_.size());
  out += body_;
}

void RecordEncoder::frame(std::string& out, std::int64_t time_us, std::string_view payload) {
  body_.clear();
  put_varint(body_, zigzag(delta(time_us)));
  // The payload has no length of its own. It is whatever follows the time step, so the head must
  // count both parts.
  head(out, RecordType::Frame, body_.size() + payload.size());
  out += body_;
  out += payload;
}

void RecordEncoder::gap(std::string& out, std::int64_t time_us, std::uint64_t frames,
                        std::uint64_t bytes) {
  body_.clear();
  put_varint(body_, zigzag(delta(time_us)));
  put_varint(body_, frames);
  put_varint(body_, bytes);
  head(out, RecordType::Gap, body_.size());
  out += body_;
}

// An empty result asks for more data, an error means that more data would not help, and a head may
// be returned before its body has arrived.
std::expected<std::optional<RecordHead>, std::string> read_head(std::string_view data) {
  if (data.empty()) return std::nullopt;
  BodyReader r{data};
  const auto type = *r.byte();
  if (type < static_cast<std::uint8_t>(RecordType::Segment) ||
      type > static_cast<std::uint8_t>(RecordType::Gap)) {
    return std::unexpected(fmt::format("unknown record type {}", type));
  }
  const auto length = r.varint();
  if (!length) {
    // A length cut off at the end is a record not yet whole; ten bytes without an end are not.
    if (data.size() >= 11) return std::unexpected(std::string("unreadable record length"));
    return std::nullopt;
  }
  const auto kind = static_cast<RecordType>(type);
  const std::size_t most = max_body_size(kind);
  // Refused from the head alone, so a damaged length does not leave a reader waiting for a huge
  // body.
  if (*length > most) {
    return std::unexpected(
        fmt::format("a {} record of {} bytes (one is at most {})", type_name(kind), *length, most));
  }
  // r.pos is now the size of the head, which is where the body starts: 3 for a body of 300 bytes,
  // one for the type and two for the length.
  return RecordHead{kind, r.pos, static_cast<std::size_t>(*length)};
}

// last_us_ and in_segment_ change only when a record is accepted; every error return leaves them
// as they were.
std::expected<DecodedRecord, std::string> RecordDecoder::decode(const RecordHead& head,
                                                                std::string_view body) {
  BodyReader r{body};
  DecodedRecord rec;
  rec.type = head.type;
  const auto bad = [&](std::string_view why = {}) {
    if (why.empty())
      return std::unexpected(fmt::format("malformed {} record", type_name(head.type)));
    return std::unexpected(fmt::format("{} record: {}", type_name(head.type), why));
  };
  // The time of a record after the one before; what is wrong with it, if anything.
  std::string why;
  // dt is held to its range before it is added, so the sum is only formed with a step from 0 to
  // kMaxStepUs. On failure the reason is left in why for bad.
  const auto at = [&](std::int64_t dt) -> std::optional<std::int64_t> {
    if (dt < 0) {
      why = fmt::format("a time step back ({} us)", dt);
    } else if (dt > kMaxStepUs) {
      why = fmt::format("a time step of {} s (more than a day)", dt / 1'000'000);
    } else if (last_us_ + dt > kMaxSegmentUs) {
      why = "the segment runs past 366 days";
    } else {
      return last_us_ + dt;
    }
    return std::nullopt;
  };
  switch (head.type) {
    case RecordType::Segment: {
      auto utc = r.varint();
      auto version = r.varint();
      auto address = r.str();
      auto client = r.signed_varint();
      // The fields are tested for presence before their values are used, and done() refuses a body
      // with bytes left over.
      if (!utc || !version || !address || !client || !r.done() || *version > 100000 ||
          !fits_i32(*client) || address->size() > kMaxTextBytes) {
        return bad();
      }
      // Compared unsigned, so a negative start time, which the encoder's cast turns into a huge
      // value, is refused here as well.
      if (*utc >= static_cast<std::uint64_t>(kMaxUtcUs))
        return bad("it starts after the year 9999");
      rec.segment = SegmentInfo{static_cast<std::int64_t>(*utc), static_cast<int>(*version),
                                std::string(*address), static_cast<std::int32_t>(*client)};
      last_us_ = 0;
      in_segment_ = true;
      // Returns here because a segment carries no time step and has already set the base to 0.
      return rec;
    }
    case RecordType::Subscription: {
      auto dt = r.signed_varint();
      auto kind = r.byte();
      auto id = r.signed_varint();
      auto rows = r.signed_varint();
      auto symbol = r.str();
      // The bound on kind comes before its cast to StreamKind and lets only 0 to 2 through.
      if (!dt || !kind || !id || !rows || !symbol || !r.done() || *kind > 2 || !fits_i32(*id) ||
          !fits_i32(*rows) || symbol->size() > kMaxTextBytes) {
        return bad();
      }
      rec.subscription =
          SubscriptionInfo{static_cast<StreamKind>(*kind), static_cast<std::int32_t>(*id),
                           static_cast<std::int32_t>(*rows), std::string(*symbol)};
      // Without a segment there is no base to check the step against; the break leads to the error
      // after the switch.
      if (!in_segment_) break;
      const auto time = at(*dt);
      if (!time) return bad(why);
      rec.time_us = *time;
      break;
    }
    case RecordType::Frame: {
      auto dt = r.signed_varint();
      if (!dt) return bad();
      // All that remains is payload, possibly nothing, so there is no done() check for a frame.
      rec.payload = r.body.substr(r.pos);
      if (!in_segment_) break;
      const auto time = at(*dt);
      if (!time) return bad(why);
      rec.time_us = *time;
      break;
    }
    case RecordType::Gap: {
      auto dt = r.signed_varint();
      auto frames = r.varint();
      auto bytes = r.varint();
      if (!dt || !frames || !bytes || !r.done()) return bad();
      rec.frames_lost = *frames;
      rec.bytes_lost = *bytes;
      if (!in_segment_) break;
      const auto time = at(*dt);
      if (!time) return bad(why);
      rec.time_us = *time;
      break;
    }
  }
  if (!in_segment_) return std::unexpected(std::string("a record before the first segment"));
  last_us_ = rec.time_us;
  return rec;
}

}  // namespace ostrel::record
