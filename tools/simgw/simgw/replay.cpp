#include "simgw/replay.hpp"

#include <algorithm>
#include <charconv>

#include "ibkr/wire/message_ids.hpp"
#include "ibkr/wire/versions.hpp"

namespace ostrel::simgw {

namespace {

namespace id = ibkr::wire::msg_id;
namespace v = ibkr::wire::min_server_ver;

// The start of each of the first `count` fields.
std::vector<std::size_t> field_starts(std::string_view payload, std::size_t count) {
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  while (starts.size() < count && at < payload.size()) {
    starts.push_back(at);
    const auto nul = payload.find('\0', at);
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  return starts;
}

std::optional<int> int_at(std::string_view payload, std::size_t start) {
  const auto end = payload.find('\0', start);
  if (end == std::string_view::npos) return std::nullopt;
  int value = 0;
  auto [p, ec] = std::from_chars(payload.data() + start, payload.data() + end, value);
  if (ec != std::errc{} || p != payload.data() + end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_speed(std::string_view text) {
  if (text == "max") return 0.0;
  double value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || p != text.data() + text.size() || !(value >= 0.01 && value <= 10000)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> parse_time_of_day(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  for (std::size_t i : {0, 1, 3, 4, 6, 7}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    auto [p, ec] = std::from_chars(text.data() + 3 * i, text.data() + 3 * i + 2, parts[i]);
    if (ec != std::errc{} || p != text.data() + 3 * i + 2) return std::nullopt;
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

std::optional<RequestIdField> request_id_field(std::string_view payload, int server_version) {
  auto msg = int_at(payload, 0);
  if (!msg) return std::nullopt;
  std::size_t field = 0;
  switch (*msg) {
    case id::kErrorMessage:
      field = server_version < v::kErrorTime ? 2 : 1;
      break;
    case id::kContractData:
      field = server_version < v::kSizeRules ? 2 : 1;
      break;
    case id::kContractDataEnd:
    case id::kMktDepth:
    case id::kMktDepthL2:
      field = 2;
      break;
    case id::kTickByTick:
      field = 1;
      break;
    default:
      return std::nullopt;
  }
  const auto starts = field_starts(payload, field + 1);
  if (starts.size() <= field) return std::nullopt;
  auto req = int_at(payload, starts[field]);
  if (!req) return std::nullopt;
  return RequestIdField{*msg, field, *req};
}

void append_with_request_id(std::string& out, std::string_view payload, std::size_t field,
                            std::string_view id_text) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < field; ++i) {
    const auto nul = payload.find('\0', begin);
    if (nul == std::string_view::npos) {
      out += payload;
      return;
    }
    begin = nul + 1;
  }
  const auto end = payload.find('\0', begin);
  if (end == std::string_view::npos) {
    out += payload;
    return;
  }
  out.append(payload.substr(0, begin));
  out.append(id_text);
  out.append(payload.substr(end));
}

std::string with_request_id(std::string_view payload, std::size_t field, int id) {
  std::string out;
  append_with_request_id(out, payload, field, std::to_string(id));
  return out;
}

Replay::Replay(record::Recording recording, double speed,
               std::optional<std::int64_t> from_s_of_day, bool loop)
    : recording_(std::move(recording)), speed_(speed), from_s_of_day_(from_s_of_day), loop_(loop) {}

int Replay::server_version() const {
  return recording_.segments.empty() ? 0 : recording_.segments.front().info.server_version;
}

std::vector<std::size_t> Replay::segments_of(const std::string& symbol) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < recording_.segments.size(); ++i) {
    for (const auto& s : recording_.segments[i].subscriptions) {
      if (s.info.symbol == symbol && s.info.kind != record::StreamKind::Details) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

std::optional<std::size_t> Replay::segment_for(const std::string& symbol) const {
  const auto segments = segments_of(symbol);
  if (segments.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = next_.find(symbol);
  const std::size_t index = it == next_.end() ? 0 : it->second;
  return segments[std::min(index, segments.size() - 1)];
}

bool Replay::advance(const std::string& symbol, std::size_t segment) {
  const auto segments = segments_of(symbol);
  const auto pos = std::ranges::find(segments, segment);
  if (pos == segments.end()) return false;
  std::lock_guard lock(mutex_);
  std::size_t& next = next_[symbol];
  const auto index = static_cast<std::size_t>(pos - segments.begin());
  // Another client may have moved on already.
  if (next != index) return false;
  if (index + 1 < segments.size()) {
    next = index + 1;
    return true;
  }
  if (loop_) {
    next = 0;
    return true;
  }
  return false;
}

std::vector<ReplayFrame> Replay::frames(std::size_t segment, const std::string& symbol,
                                        record::StreamKind kind) const {
  const auto& seg = recording_.segments.at(segment);
  const int version = seg.info.server_version;
  // Recorded request id: the event from which on it is ours.
  std::map<int, std::size_t> ids;
  std::optional<std::size_t> first;
  for (const auto& s : seg.subscriptions) {
    if (s.info.symbol != symbol || s.info.kind != kind) continue;
    ids[s.info.request_id] = s.first_event;
    if (!first) first = s.first_event;
  }
  std::vector<ReplayFrame> out;
  if (!first) return out;
  for (std::size_t i = 0; i < seg.events.size(); ++i) {
    const auto& e = seg.events[i];
    if (e.kind != record::Event::Kind::Frame) continue;
    const auto payload = recording_.payload(e);
    const auto field = request_id_field(payload, version);
    if (!field) continue;
    const std::int64_t at = seg.info.utc_start_us + e.time_us;
    const auto it = ids.find(field->id);
    if (it != ids.end() && i >= it->second) {
      out.push_back(ReplayFrame{at, payload, field->field});
    } else if (kind == record::StreamKind::Depth && field->msg_id == ibkr::wire::msg_id::kErrorMessage &&
               field->id == -1 && i >= *first) {
      out.push_back(ReplayFrame{at, payload, 0});
    }
  }
  return out;
}

std::size_t Replay::first_paced(const std::vector<ReplayFrame>& frames) const {
  if (!from_s_of_day_ || frames.empty()) return 0;
  constexpr std::int64_t kDayUs = 86'400'000'000;
  const std::int64_t day = frames.front().utc_us / kDayUs * kDayUs;
  const std::int64_t from = day + *from_s_of_day_ * 1'000'000;
  const auto it = std::ranges::lower_bound(frames, from, {}, &ReplayFrame::utc_us);
  return static_cast<std::size_t>(it - frames.begin());
}

}  // namespace ostrel::simgw
