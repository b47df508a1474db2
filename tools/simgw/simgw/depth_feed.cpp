/*
 * Serves a session's market depth requests from a simulated order book. A request that passes the
 * checks becomes a stream with its own book model, and a coroutine on the session's executor draws
 * rows from that model and encodes them straight into the session's output buffer. Rows pass
 * through fault switches that can add junk, malformed frames, a book reset or a close. The streams
 * share that buffer, the fault state and the row counters without locks, so a batch runs without
 * suspending; after appending rows a coroutine must publish, which counts them and wakes the
 * writer.
 */
#include "simgw/depth_feed.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <fmt/format.h>

#include "ibkr/wire/message_ids.hpp"
#include "simgw/contract_table.hpp"
#include "simgw/link_faults.hpp"
#include "simgw/notices.hpp"
#include "simgw/pacer.hpp"
#include "simgw/server_messages.hpp"

namespace ostrel::simgw {

namespace {

constexpr std::string_view kDepthResetText =
    "Market depth data has been RESET. Please empty deep book contents before applying any new "
    "entries.";
constexpr int kMaxDepthStreams = 3;
// As many as a viewer asks for at its deepest.
constexpr int kMaxDepthRows = 250;
constexpr int kDepthNoticeCode = 2152;

}  // namespace

// The initialisers depend on member order: opts_ has to be bound before faults_ is built from it.
DepthFeed::DepthFeed(FeedSession& session)
    : session_(session),
      opts_(session.options()),
      out_(session.out()),
      faults_(opts_),
      streams_(session, session.counters().live_depth_streams) {}

bool DepthFeed::subscribe(MktDepthRequest r) {
  ++session_.counters().req_mkt_depth;
  session_.log("reqMktDepth {} {} rows={} smart={}", r.req_id, r.symbol, r.num_rows, r.smart_depth);
  const int version = session_.version();
  // With a positive depth_error_after the request is accepted here and refused later by the
  // coroutine spawned at the end.
  if (opts_.depth_error != 0 && opts_.depth_error_after <= 0) {
    const auto notice = error_message(version, r.req_id, kDepthNoticeCode, depth_notice_text());
    if (opts_.depth_refusal_notice == RefusalNotice::First) session_.send(notice);
    session_.send(
        error_message(version, r.req_id, opts_.depth_error, refusal_text(opts_.depth_error)));
    if (opts_.depth_refusal_notice == RefusalNotice::After) session_.send(notice);
    return false;
  }
  // Zero means no limit, and then larger requests are cut down further on instead of refused: 400
  // rows become 250, and a negative count becomes 0.
  if (opts_.max_depth_rows > 0 && r.num_rows > opts_.max_depth_rows) {
    session_.send(error_message(
        version, r.req_id, 322,
        fmt::format("Error processing request. Market depth of {} rows is above the limit of {}",
                    r.num_rows, opts_.max_depth_rows)));
    return false;
  }
  // Tested before the stream limit, so a reused id gets 322 even when three streams are running.
  if (streams_.contains(r.req_id)) {
    session_.send(
        error_message(version, r.req_id, 322, "Error processing request. Duplicate ticker id"));
    return false;
  }
  if (streams_.size() >= kMaxDepthStreams) {
    session_.send(error_message(version, r.req_id, 309, refusal_text(309)));
    return false;
  }
  const int rows = std::clamp(r.num_rows, 0, kMaxDepthRows);
  const auto seed = session_.seed_for(r.symbol, r.req_id);
  DepthModel model(
      seed, reference_price_cents(r.symbol), rows, session_.fractional_sizes(),
      DepthQuirks{
          .no_trim = opts_.no_trim, .zero_sizes = opts_.zero_sizes, .sparse = opts_.sparse});
  // The request is moved from here, so whatever needs its symbol or id has to be worked out above.
  // The junk generator gets the complement of the model's seed, so the two start from different
  // seeds.
  auto stream =
      std::make_shared<DepthStream>(session_.executor(), std::move(r), std::move(model), ~seed);
  streams_.add(stream);
  asio::co_spawn(session_.executor(), run(stream), asio::detached);
  if (opts_.depth_error != 0) {
    asio::co_spawn(session_.executor(),
                   streams_.refuse_later(stream, opts_.depth_error, opts_.depth_error_after),
                   asio::detached);
  }
  return true;
}

void DepthFeed::cancel(const CancelMktDepth& r) {
  ++session_.counters().cancel_mkt_depth;
  session_.log("cancelMktDepth {}", r.req_id);
  streams_.cancel(r.req_id);
}

void DepthFeed::close() {
  // Rows appended since the last publish() are still uncounted; the exchange zeroes them, so a
  // second close adds nothing.
  session_.counters().depth_messages_sent += std::exchange(uncounted_rows_, 0);
  streams_.clear();
}

std::optional<std::pair<std::int64_t, std::int64_t>> DepthFeed::quote(
    std::string_view symbol) const {
  // The first stream of the symbol with both sides filled wins; one with an empty side is passed
  // over.
  for (const auto& [id, depth] : streams_) {
    const auto bid = depth->model.best_bid();
    const auto ask = depth->model.best_ask();
    if (depth->request.symbol == symbol && bid && ask) return std::pair(*bid, *ask);
  }
  return std::nullopt;
}

std::string DepthFeed::depth_notice_text() const {
  // A made-up venue list of the requested length: 3 gives "V1; V2; V3; " after the heading.
  if (opts_.coverage_venues > 0) {
    std::string huge = "Exchanges - Depth: ";
    for (std::uint64_t n = 1; n <= opts_.coverage_venues; ++n) {
      huge += "V" + std::to_string(n) + "; ";
    }
    return huge;
  }
  auto text = depth_coverage_notice(opts_.coverage, DepthModel::venues());
  if (!text) text = depth_coverage_notice("", DepthModel::venues());
  return *text;
}

void DepthFeed::append_row(DepthStream& s, const DepthRow& row) {
  const int version = session_.version();
  if (opts_.long_names > 0 && s.request.smart_depth) {
    DepthRow named = row;
    const std::string name = session_.long_name(row.market_maker);
    named.market_maker = name;
    append_depth_l2(out_, version, s.request.req_id, named, true);
  } else if (s.request.smart_depth) {
    append_depth_l2(out_, version, s.request.req_id, row, true);
  } else {
    append_depth(out_, s.request.req_id, row);
  }
  ++s.sent;
  ++rows_;
  ++uncounted_rows_;
}

// Publishes the row count with the wake-up instead of an atomic add per row.
void DepthFeed::publish() {
  auto& counters = session_.counters();
  counters.depth_messages_sent.fetch_add(uncounted_rows_, std::memory_order_relaxed);
  uncounted_rows_ = 0;
  counters.junk_depth_rows_sent += std::exchange(junk_rows_, 0);
  session_.wake_writer();
}

// Whatever the fault switches add after a row.
void DepthFeed::after_row(const DepthStream& s) {
  const RowFaults::After after = faults_.after_row(rows_);
  if (after.garbage) {
    // A depth row whose position is not a number: the frame is whole, its content is not.
    out_ += malformed_frame(session_.version(), 0, s.request.req_id);
    ++session_.counters().garbage_frames_sent;
    session_.log("sent a malformed frame");
  }
  // The four length bytes 02 00 00 00 are big-endian 33554432. The literal is split because a hex
  // escape would swallow the digits of "13", and its length, 4 + 3 + 2 = 9, is passed because the
  // text holds NUL bytes.
  if (after.oversize) {
    // 32 MiB announced, a few bytes sent: nothing after this can be framed again.
    out_.append(
        "\x02\x00\x00\x00"
        "13\0"
        "1\0",
        9);
    session_.make_unreadable();
    session_.log("sent an oversized frame header");
  }
  if (after.close) {
    session_.log("closing after {} depth rows", rows_);
    session_.close_when_flushed();
  }
}

// Appends one row and whatever the fault switches add after it; false when the stream must end.
bool DepthFeed::emit(DepthStream& s, const DepthRow& row) {
  append_row(s, row);
  if (opts_.non_finite && s.junk.due()) {
    s.junk.append_depth_row(out_, session_.version(), s.request.req_id, s.request.smart_depth, true,
                            s.model);
    ++junk_rows_;
  }
  after_row(s);
  // The snapshot already contains the row just sent. Its rows bypass emit(), so a rebuild cannot
  // set off junk rows or another reset within itself.
  if (alive(s) && faults_.reset_due(s.since_reset)) {
    out_ += error_message(session_.version(), s.request.req_id, ibkr::wire::kDepthResetCode,
                          kDepthResetText);
    for (const auto& rebuilt : s.model.snapshot()) {
      if (!alive(s)) break;
      append_row(s, rebuilt);
      after_row(s);
    }
  }
  return alive(s);
}

// The by-value pointer and `keep` hold the stream and the session alive across suspensions, even
// after the stream leaves streams_.
asio::awaitable<void> DepthFeed::run(std::shared_ptr<DepthStream> stream) {
  auto keep = session_.shared_from_this();
  DepthStream& s = *stream;
  session_.send(
      error_message(session_.version(), s.request.req_id, kDepthNoticeCode, depth_notice_text()));
  if (opts_.notice_storm > 0) {
    // In the same write as the notice.
    session_.send(notice_storm(session_.version(), session_.port(), opts_.notice_storm));
  }
  // A model without rows never yields one, so next() would loop forever. The stream stays
  // registered and still counts towards the limit.
  if (s.model.num_rows() == 0) co_return;
  co_await streams_.hold_while_down(s);

  // The opening book goes out at once, as the gateway does.
  while (alive(s) && s.model.filling()) {
    if (!emit(s, s.model.next())) break;
  }
  publish();
  if (opts_.take_best_ask > 0) {
    asio::co_spawn(session_.executor(), take_best_asks(stream), asio::detached);
  }
  if (opts_.restore_after_subscribe && alive(s)) {
    // The gateway forgets the subscription as soon as it has served it.
    session_.link_notice(notice_code::kRestoredDataLost);
    co_return;
  }

  if (opts_.burst != 0) {
    // The opening rows count towards the burst: after 21 of them, a burst of 1000 has 979 to go.
    // Junk rows are not counted in `sent`.
    while (alive(s) && s.sent < opts_.burst) {
      if (session_.link_down()) {
        co_await streams_.hold_while_down(s);
        continue;
      }
      // Stops at a batch's worth of buffered bytes, then suspends below so the writer can drain
      // them.
      while (s.sent < opts_.burst && out_.size() < kBatchBytes) {
        if (!emit(s, s.model.next())) break;
      }
      publish();
      co_await session_.wait_room(kBatchBytes);
    }
    // The marker reprices the deepest ask, or inserts one if there is none, and comes on top of
    // the burst count.
    if (alive(s)) {
      append_row(s, s.model.mark(static_cast<std::int64_t>(kBurstMarkerPrice * 100)));
      after_row(s);
      publish();
    }
    co_return;
  }
  if (opts_.rate <= 0) co_return;

  Pacer pacer(opts_.rate, Clock::now());
  while (alive(s)) {
    if (session_.link_down()) {
      co_await streams_.hold_while_down(s);
      continue;
    }
    // One clock reading serves the whole pass, so rows falling due meanwhile wait for the next.
    const auto now = Clock::now();
    while (out_.size() < kHighWater && pacer.take(now)) {
      if (!emit(s, s.model.next())) break;
    }
    publish();
    if (!alive(s)) break;
    if (out_.size() >= kHighWater) {
      co_await session_.wait_room(kHighWater);
      continue;
    }
    // The floor of kMinTick keeps high rates from spinning; several rows then go out per wake-up.
    s.timer.expires_at(std::max(pacer.next_at(), now + kMinTick));
    co_await s.timer.async_wait(use_nothrow);
  }
}

// --take-best-ask: on the stream's own executor, between the rows of run().
asio::awaitable<void> DepthFeed::take_best_asks(std::shared_ptr<DepthStream> stream) {
  auto keep = session_.shared_from_this();
  DepthStream& s = *stream;
  asio::steady_timer timer(session_.executor());
  // The option is in seconds, fractions allowed: 0.25 is 250 ms.
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(opts_.take_best_ask));
  while (alive(s)) {
    timer.expires_after(std::max<Clock::duration>(period, kMinTick));
    co_await timer.async_wait(use_nothrow);
    if (!alive(s) || session_.link_down()) continue;
    // Three venues at the best ask give three deletes, each at position 0, as the rows behind move
    // up.
    const auto gone = s.model.take_best(book::DepthSide::Ask);
    for (const auto& row : gone) {
      if (!emit(s, row)) break;
    }
    session_.log("took the best ask level of {} ({} rows)", s.request.symbol, gone.size());
    publish();
  }
}

}  // namespace ostrel::simgw
