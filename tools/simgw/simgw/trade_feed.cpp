/*
 * Turns each tick-by-tick subscription into a coroutine that appends generated trade prints to the
 * session's output buffer. subscribe() checks the request, builds a seeded TradeStream and spawns
 * run(), with a second coroutine when a late refusal is configured. run() asks the pacer how many
 * prints are due, prices them near the session's depth quote if there is one, and sleeps on the
 * stream's timer. Cancels, refusals and link changes reach it through the stream's active flag and
 * that timer.
 */
#include "simgw/trade_feed.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <ctime>

#include "simgw/contract_table.hpp"
#include "simgw/pacer.hpp"
#include "simgw/server_messages.hpp"

namespace ostrel::simgw {

TradeFeed::TradeFeed(FeedSession& session, const DepthFeed& depth)
    : session_(session), depth_(depth), streams_(session, session.counters().live_trade_streams) {}

void TradeFeed::subscribe(TickByTickRequest r) {
  const Options& opts = session_.options();
  ++session_.counters().req_tick_by_tick;
  session_.log("reqTickByTickData {} {} {}", r.req_id, r.symbol, r.tick_type);
  const int tick_type = r.tick_type == "AllLast" ? 2 : r.tick_type == "Last" ? 1 : 0;
  // Unsupported tick types and request ids already in use get no answer, though they have been
  // counted and logged above. A duplicate leaves the running stream untouched.
  if (tick_type == 0 || streams_.contains(r.req_id)) return;
  if (opts.trade_error != 0 && opts.trade_error_after <= 0) {
    session_.send(error_message(session_.version(), r.req_id, opts.trade_error,
                                refusal_text(opts.trade_error)));
    return;
  }
  // Computed before r is moved into the stream below. The model and the pacing get different
  // seeds, so their random sequences are not the same.
  const auto seed = session_.seed_for(r.symbol, r.req_id) ^ 0x5bd1e995ULL;
  TradeModel model(seed, reference_price_cents(r.symbol), session_.fractional_sizes());
  auto stream = std::make_shared<TradeStream>(session_.executor(), std::move(r), tick_type,
                                              std::move(model), seed + 1);
  streams_.add(stream);
  // The coroutine shares ownership of the stream, so a cancel can erase it from streams_ while
  // run() is suspended; run() then finds active false and ends.
  asio::co_spawn(session_.executor(), run(stream), asio::detached);
  if (opts.trade_error != 0) {
    asio::co_spawn(session_.executor(),
                   streams_.refuse_later(stream, opts.trade_error, opts.trade_error_after),
                   asio::detached);
  }
}

void TradeFeed::cancel(const CancelTickByTick& r) {
  ++session_.counters().cancel_tick_by_tick;
  session_.log("cancelTickByTickData {}", r.req_id);
  streams_.cancel(r.req_id);
}

namespace {

// Ever new prices: a cent above the last, from well above the stock's own, wrapping after a
// million so the numbers stay readable.
double walk_price(TradeStream& s) {
  // The first print gets 1000.00, the second 1000.01 and the millionth 10999.99, after which the
  // price returns to 1000.00.
  const auto step = static_cast<double>(s.walked++ % 1'000'000);
  return 1000.0 + step / 100.0;
}

}  // namespace

asio::awaitable<void> TradeFeed::run(std::shared_ptr<TradeStream> stream) {
  auto keep = session_.shared_from_this();
  TradeStream& s = *stream;
  const Options& opts = session_.options();
  // With no rate nothing is printed, but the stream stays registered and can still be cancelled or
  // refused.
  if (opts.trade_rate <= 0) co_return;
  std::string& out = session_.out();
  Pacer pacer(opts.trade_rate, Clock::now(), s.pacing_seed);
  while (s.active && session_.sending()) {
    if (session_.link_down()) {
      co_await streams_.hold_while_down(s);
      continue;
    }
    const auto now = Clock::now();
    // Both stay empty when the session has no quote for the symbol, and the model then falls back
    // on a price of its own.
    std::optional<std::int64_t> bid;
    std::optional<std::int64_t> ask;
    if (const auto quote = depth_.quote(s.request.symbol)) {
      bid = quote->first;
      ask = quote->second;
    }
    const auto unix_time = static_cast<std::int64_t>(std::time(nullptr));
    std::uint64_t prints = 0;
    std::uint64_t junk = 0;
    // All prints of one pass share the same time and quote. The high-water check stops a fast
    // stream from overfilling the buffer it shares with the session's other output.
    while (out.size() < kHighWater && pacer.take(now)) {
      auto print = s.model.next(unix_time, bid, ask, s.tick_type);
      if (opts.print_walk) print.price = walk_price(s);
      if (opts.long_names > 0) print.exchange = session_.long_name(print.exchange);
      out += tick_by_tick_last(s.request.req_id, print);
      ++prints;
      if (opts.non_finite && s.junk.due()) {
        out += s.junk.print(s.request.req_id, s.tick_type, unix_time);
        ++junk;
      }
    }
    if (prints != 0) {
      session_.counters().trade_prints_sent.fetch_add(prints, std::memory_order_relaxed);
      session_.counters().junk_prints_sent.fetch_add(junk, std::memory_order_relaxed);
      session_.wake_writer();
    }
    // Prints may still be due here, so the loop goes round again as soon as there is room, without
    // the pacing sleep.
    if (out.size() >= kHighWater) {
      co_await session_.wait_room(kHighWater);
      continue;
    }
    // The sleep lasts at least kMinTick, so at high rates several prints are sent per wake-up. A
    // cancelled timer just leads back to the loop condition.
    s.timer.expires_at(std::max(pacer.next_at(), now + kMinTick));
    co_await s.timer.async_wait(use_nothrow);
  }
}

}  // namespace ostrel::simgw
