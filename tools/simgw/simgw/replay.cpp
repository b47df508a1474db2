/*
 * Finds the request id inside recorded frames, decides which frames belong to one stream, and
 * writes them out again under another id. Payloads are runs of NUL-terminated text fields, and
 * field numbers count the message id as 0. request_id_field() locates the id and
 * StreamFilter::accept() passes its field number on. The append functions then swap that one
 * field, with 0 meaning that the frame goes out unchanged. A filter accepts nothing until
 * subscribed() has seen a matching request.
 */
#include "simgw/replay.hpp"

#include <algorithm>
#include <charconv>

#include "ibkr/wire/frame.hpp"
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
  // The NUL that ends the payload opens no further field: "4\0" "2\0" gives starts 0 and 2, even
  // for a count of 3.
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
  // The number has to fill the whole field: "12x" stops short of the end and an empty field fails
  // in from_chars.
  if (ec != std::errc{} || p != payload.data() + end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_speed(std::string_view text) {
  if (text == "max") return 0.0;
  double value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Written as a negated range so that "nan", which from_chars parses, is refused too.
  if (ec != std::errc{} || p != text.data() + text.size() || !(value >= 0.01 && value <= 10000)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> parse_time_of_day(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  // Checked ahead of from_chars, which would take the minus sign in "-1:00:00".
  for (std::size_t i : {0, 1, 3, 4, 6, 7}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    auto [p, ec] = std::from_chars(text.data() + 3 * i, text.data() + 3 * i + 2, parts[i]);
    if (ec != std::errc{} || p != text.data() + 3 * i + 2) return std::nullopt;
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  // "09:30:05" gives 32400 + 1800 + 5 = 34205.
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

std::optional<RequestIdField> request_id_field(std::string_view payload, int server_version) {
  auto msg = int_at(payload, 0);
  if (!msg) return std::nullopt;
  std::size_t field = 0;
  switch (*msg) {
    case id::kErrorMessage:
      // Below this server version one more field stands ahead of the id.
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
  // For field 2 and id_text "42", "9\0" "1\0" "7\0" becomes "9\0" "1\0" "42\0": the copy resumes
  // at the NUL after the old id. A payload too short for the field is appended whole.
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

void append_replayed_frame(std::string& out, const ReplayFrame& frame, std::string_view id_text) {
  const std::size_t at = out.size();
  // The header's room is taken first and filled in last, since the new id can change the payload's
  // length. It is found again by offset because appending may move the buffer.
  out.resize(at + ibkr::wire::kFrameHeaderSize);
  if (frame.id_field == 0) {
    out += frame.payload;
  } else {
    append_with_request_id(out, frame.payload, frame.id_field, id_text);
  }
  ibkr::wire::put_frame_length(
      out.data() + at, static_cast<std::uint32_t>(out.size() - at - ibkr::wire::kFrameHeaderSize));
}

StreamFilter::StreamFilter(std::string symbol, record::StreamKind kind, int server_version)
    : symbol_(std::move(symbol)), kind_(kind), version_(server_version) {}

void StreamFilter::subscribed(const record::Subscription& s) {
  if (s.info.symbol != symbol_ || s.info.kind != kind_) return;
  // An id recorded twice keeps its later event, while first_ stays at the first matching call, so
  // requests have to come in recorded order.
  ids_[s.info.request_id] = s.first_event;
  if (!first_) first_ = s.first_event;
}

std::optional<std::size_t> StreamFilter::accept(std::size_t event, std::string_view payload) const {
  if (!first_) return std::nullopt;
  return accept(event, request_id_field(payload, version_));
}

std::optional<std::size_t> StreamFilter::accept(std::size_t event,
                                                const std::optional<RequestIdField>& field) const {
  if (!field || !first_) return std::nullopt;
  const auto it = ids_.find(field->id);
  // A frame with this id from before the request's event is not this stream's.
  if (it != ids_.end() && event >= it->second) return field->field;
  // A notice after the request: the connection it describes is the stream's.
  if (kind_ == record::StreamKind::Depth && field->msg_id == id::kErrorMessage && field->id == -1 &&
      event >= *first_) {
    // With no id to replace, the notice keeps its -1.
    return 0;
  }
  return std::nullopt;
}

}  // namespace ostrel::simgw
