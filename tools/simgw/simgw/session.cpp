/*
 * Serves one client connection with cooperating coroutines: run() spawns writer(), performs the
 * handshake and then stays in reader(), which passes each frame to handle(). Answers and feed data
 * are appended to out_, and writer() alone moves them to the socket through a second buffer. Two
 * timers that never expire serve as wake-up signals between the producers and the writer. Requests
 * are served only after StartApi has claimed a client id in Shared; they then go either to the
 * replay or to the contract, depth and trade handlers. close() ends the streams, wakes the waiting
 * coroutines and gives the client id back.
 */
#include "simgw/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <ctime>
#include <tuple>
#include <utility>

#include "simgw/contract_table.hpp"
#include "simgw/server_messages.hpp"

namespace ostrel::simgw {

namespace {

constexpr std::string_view kClientIdInUse =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";
constexpr std::string_view kAccounts = "DU1234567,DU7654321";

std::tm utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return tm;
}

// tm_year counts from 1900 and tm_mon from 0, hence the two offsets. The fields are printed as
// they stand, so a day past the end of its month must be normalised first.
std::string format_date(std::tm tm) {
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Waits on a timer that never expires by itself; cancel() wakes every waiter. Waiters re-check
// their condition in a loop, and with one thread nothing runs between the check and the wait.
asio::awaitable<void> wait_signal(asio::steady_timer& timer) {
  co_await timer.async_wait(use_nothrow);
}

}  // namespace

// The lookup and the insert share one lock, so two sessions cannot both claim an id. Ids in
// options.taken are refused even when no session holds them.
bool Shared::claim_id(int id) {
  std::lock_guard lock(ids_mutex);
  if (std::ranges::find(options.taken, id) != options.taken.end()) return false;
  if (client_ids.contains(id)) return false;
  client_ids.insert(id);
  return true;
}

void Shared::release_id(int id) {
  std::lock_guard lock(ids_mutex);
  // Erasing by iterator removes a single entry; erasing by value would remove every equal one from
  // the multiset. An id that is not held is ignored.
  if (const auto it = client_ids.find(id); it != client_ids.end()) client_ids.erase(it);
}

// The callback given to link_ reads depth_, which is constructed later, so it must not be called
// until the members are complete.
Session::Session(asio::ip::tcp::socket socket, Shared& shared, std::uint64_t serial)
    : socket_(std::move(socket)),
      shared_(shared),
      opts_(shared.options),
      serial_(serial),
      writer_wake_(socket_.get_executor(), Clock::time_point::max()),
      drained_(socket_.get_executor(), Clock::time_point::max()),
      link_(*this, [this] { return depth_.first_req_id(); }),
      depth_(*this),
      trades_(*this, depth_) {
  if (opts_.replay) replay_ = std::make_unique<ReplayFeed>(*this, opts_.replay);
  ++shared_.counters.live_connections;
  ++shared_.counters.connections;
}

Session::~Session() { close(); }

// The session must be owned by a shared_ptr before this runs, and keep holds it across the
// suspensions. The writer starts before the handshake because the connect acknowledgement already
// goes out through out_.
asio::awaitable<void> Session::run() {
  auto keep = shared_from_this();
  asio::co_spawn(socket_.get_executor(), writer(), asio::detached);
  if (co_await handshake()) co_await reader();
  // A stalled session has stopped reading but keeps its socket open. The writer, which holds its
  // own reference, goes on sending until an error or a close ends it.
  if (!stalled_) close();
}

void Session::close() {
  if (closed_) return;
  // Set before the timers are cancelled, so that each woken coroutine finds the session closed
  // when it re-checks its condition. It also makes a second call return early, which keeps
  // live_connections from being decremented twice.
  closed_ = true;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  writer_wake_.cancel();
  drained_.cancel();
  link_.stop();
  depth_.close();
  trades_.drop_all();
  if (replay_) replay_->close();
  // client_id_ is set only after a successful claim, so a session refused for a duplicate id does
  // not release the id of the session that holds it.
  if (client_id_) shared_.release_id(*client_id_);
  client_id_.reset();
  --shared_.counters.live_connections;
  log("closed");
}

void Session::log_line(std::string_view line) {
  fmt::print(stderr, "ostrel-simgw: connection {}: {}\n", serial_, line);
}

// Setting the flag makes sending() false, which stops the producers, while writer() still sends
// what is queued and closes once out_ is empty. The cancel is needed for a writer already asleep
// on an empty buffer.
void Session::close_when_flushed() {
  close_when_flushed_ = true;
  writer_wake_.cancel();
}

// link_ decides what the code means and this method carries it out. Dropped streams are forgotten,
// so the client has to subscribe again; Resume keeps them and wakes the trade streams from their
// wait.
void Session::link_notice(int code) {
  switch (link_.announce(code)) {
    case LinkFaults::Effect::DropSubscriptions:
      drop_subscriptions();
      break;
    case LinkFaults::Effect::Resume:
      depth_.resume();
      trades_.resume();
      break;
    case LinkFaults::Effect::Close:
      close_when_flushed();
      break;
    case LinkFaults::Effect::None:
      break;
  }
}

void Session::drop_subscriptions() {
  const auto lost = depth_.drop_all() + trades_.drop_all();
  shared_.counters.subscriptions_lost += lost;
}

// A cancel that arrives when nobody waits is not remembered, so out_ and the flags are tested
// before each wait rather than relying on the signal.
asio::awaitable<void> Session::writer() {
  auto keep = shared_from_this();
  while (!closed_) {
    if (out_.empty()) {
      if (close_when_flushed_) break;
      co_await wait_signal(writer_wake_);
      continue;
    }
    // async_write needs its buffer unchanged until it completes. After the swap the bytes being
    // sent sit in inflight_, and out_ is the empty string cleared after the previous write, so
    // feeds can append during the write.
    inflight_.swap(out_);
    drained_.cancel();  // producers may fill the other buffer meanwhile
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(inflight_), use_nothrow);
    inflight_.clear();
    drained_.cancel();
    if (ec) break;
  }
  close();
}

// Returns once fewer than limit bytes are queued in out_ or the session has closed, so callers
// must check sending() again. Bytes in inflight_ do not count towards the limit.
asio::awaitable<void> Session::wait_room(std::size_t limit) {
  while (!closed_ && out_.size() >= limit) co_await wait_signal(drained_);
}

// The next whole frame, cut by the same reader the connection goes on with; nothing when the
// socket ends or the stream cannot be framed.
asio::awaitable<std::optional<std::string>> Session::read_frame() {
  for (;;) {
    auto next = frames_.next();
    if (!next) {
      log("{}", next.error().text);
      co_return std::nullopt;
    }
    // The payload is copied out so that it stays valid when later reads reuse the reader's buffer.
    if (*next) co_return std::string(**next);
    auto space = frames_.prepare(64 * 1024);
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), use_nothrow);
    if (ec) co_return std::nullopt;
    frames_.commit(n);
  }
}

asio::awaitable<bool> Session::handshake() {
  std::array<char, 4> prefix{};
  // The four-byte prefix is not framed, so it is read directly from the socket before frames_ sees
  // any data. memcmp is given the length because the prefix ends in a NUL byte.
  auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(prefix), use_nothrow);
  if (ec || std::memcmp(prefix.data(), "API\0", 4) != 0) co_return false;
  const auto hello = co_await read_frame();
  if (!hello || hello->empty() || hello->size() > 1024) co_return false;
  const std::string& text = *hello;
  log("hello \"{}\"", text);
  if (opts_.close_in_handshake) co_return false;
  // Silent mode reads and discards input without ever answering. Only a socket error, such as the
  // client hanging up, ends the loop.
  if (opts_.silent) {
    std::array<char, 4096> sink;
    for (;;) {
      std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(sink), use_nothrow);
      if (ec) co_return false;
    }
  }
  const auto range = parse_hello(text);
  if (!range) co_return false;
  if (opts_.replay) {
    // A replay speaks the recorded gateway's version only: the frames are laid out for it.
    version_ = opts_.replay->server_version();
    if (version_ < range->min_version || version_ > range->max_version) {
      log_line(
          fmt::format("handshake refused: the client speaks versions {} to {}, the recording {}",
                      range->min_version, range->max_version, version_));
      co_return false;
    }
  } else {
    // The highest version both sides speak wins. With a server version of 170, a client range of
    // 100 to 160 gives 160 and 100 to 180 gives 170, while 175 to 180 is refused because 170 is
    // below its minimum.
    version_ = std::min(opts_.server_version, range->max_version);
    if (version_ < range->min_version) co_return false;
  }
  const std::tm now = utc_now();
  send(connect_ack(version_, fmt::format("{} {:02}:{:02}:{:02} UTC", format_date(now), now.tm_hour,
                                         now.tm_min, now.tm_sec)));
  co_return true;
}

asio::awaitable<void> Session::reader() {
  while (!closed_) {
    const auto request = co_await read_frame();
    if (!request) co_return;
    handle(*request);
    if (closed_) co_return;
    if (stalled_) {
      log("stalled: no longer reading");
      co_return;
    }
  }
}

// version_ must already be negotiated, since decoding depends on it. A malformed payload costs
// only that request, and the connection goes on.
void Session::handle(std::string_view payload) {
  auto request = decode_request(payload, version_);
  if (!request) {
    log("ignored malformed request: {}", request.error().text());
    return;
  }
  if (auto* start = std::get_if<StartApi>(&*request)) return start_api(*start);
  if (!client_id_) return;  // nothing is served before the API has started
  if (replay_) return handle_replay(*request);
  std::visit(
      [this](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ContractDetailsRequest>) contract_details(r);
        if constexpr (std::is_same_v<T, MktDepthRequest>) {
          // Stalling begins only with a depth subscription that was accepted; reader() sees the
          // flag as soon as handle() returns.
          if (depth_.subscribe(std::move(r)) && opts_.stall) stalled_ = true;
        }
        if constexpr (std::is_same_v<T, CancelMktDepth>) depth_.cancel(r);
        if constexpr (std::is_same_v<T, TickByTickRequest>) trades_.subscribe(std::move(r));
        if constexpr (std::is_same_v<T, CancelTickByTick>) trades_.cancel(r);
      },
      *request);
}

// The requests are counted here because contract_details() and TradeFeed, which count them on the
// live path, are bypassed in a replay.
void Session::handle_replay(ClientRequest& request) {
  using record::StreamKind;
  std::visit(
      [this](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ContractDetailsRequest>) {
          ++shared_.counters.req_contract_details;
          replay_->contract_details(r.req_id, r.symbol);
        }
        if constexpr (std::is_same_v<T, MktDepthRequest>) {
          ++shared_.counters.req_mkt_depth;
          replay_->subscribe(StreamKind::Depth, r.req_id, r.symbol);
        }
        if constexpr (std::is_same_v<T, CancelMktDepth>) {
          ++shared_.counters.cancel_mkt_depth;
          replay_->cancel(StreamKind::Depth, r.req_id);
        }
        if constexpr (std::is_same_v<T, TickByTickRequest>) {
          ++shared_.counters.req_tick_by_tick;
          replay_->subscribe(StreamKind::Trades, r.req_id, r.symbol);
        }
        if constexpr (std::is_same_v<T, CancelTickByTick>) {
          ++shared_.counters.cancel_tick_by_tick;
          replay_->cancel(StreamKind::Trades, r.req_id);
        }
      },
      request);
}

void Session::start_api(const StartApi& r) {
  // A repeated StartApi is ignored. refused_ covers the time in which the refusal is still being
  // flushed, when a second attempt could otherwise claim another id.
  if (client_id_ || refused_) return;
  if (!shared_.claim_id(r.client_id)) {
    log("client id {} refused", r.client_id);
    refused_ = true;
    send(error_message(version_, -1, 326, kClientIdInUse));
    close_when_flushed();
    return;
  }
  client_id_ = r.client_id;
  log("client id {} at server version {}", r.client_id, version_);
  send(managed_accounts(kAccounts));
  send(next_valid_id(1));
  send(error_message(version_, -1, 2104, "Market data farm connection is OK:usfarm"));
  send(error_message(version_, -1, 2106, "HMDS data farm connection is OK:ushmds"));
  send(error_message(version_, -1, 2158, "Sec-def data farm connection is OK:secdefnj"));
  if (opts_.texts == CompanyTexts::Control) {
    send(error_message(version_, -1, kControlNoticeCode, kControlNoticeText));
  }
  // Started last, so the greeting is already queued before link_ begins its work.
  link_.start();
}

// The options select the answer: silence, error 200 without an end marker, an end marker alone, an
// endless flood, or the records followed by the end marker.
void Session::contract_details(const ContractDetailsRequest& r) {
  ++shared_.counters.req_contract_details;
  if (opts_.contract_silent) return;
  if (opts_.contract_error || r.symbol == kNoSuchSymbol) {
    send(error_message(version_, r.req_id, 200, kNoSecurityDefinition));
    return;
  }
  if (!opts_.contract_empty) {
    const std::tm today = utc_now();
    // On the 31st tm_mday becomes 32, which timegm() rewrites in place as the 1st of the next
    // month. Its return value is not needed.
    std::tm next = today;
    next.tm_mday += 1;
    timegm(&next);  // normalises the day after the end of a month
    auto records = lookup_contracts(r.symbol, format_date(today), format_date(next));
    for (auto& record : records) apply_company_texts(record, opts_.texts);
    if (opts_.contract_flood && !records.empty()) {
      asio::co_spawn(socket_.get_executor(), contract_flood(r.req_id, std::move(records)),
                     asio::detached);
      return;
    }
    for (const auto& record : records) send(contract_data(version_, r.req_id, record));
    shared_.counters.contract_records_sent += records.size();
  }
  send(contract_data_end(r.req_id));
}

// Records, each with a contract id of its own, as fast as the client takes them and never an
// end marker.
asio::awaitable<void> Session::contract_flood(int req_id, std::vector<ContractRecord> records) {
  auto keep = shared_from_this();
  // Saved before the loop, because the loop overwrites con_id in the records themselves. The list
  // must not be empty, which the caller checks.
  const auto first_con_id = records.front().con_id;
  std::uint64_t n = 0;
  while (sending()) {
    const auto before = n;
    while (out_.size() < kBatchBytes) {
      auto& record = records[n % records.size()];
      // With two records and a first id of 500, the rounds give record 0 id 500, record 1 id 501,
      // then record 0 again with id 502.
      record.con_id = first_con_id + static_cast<std::int64_t>(n);
      out_ += contract_data(version_, req_id, record);
      ++n;
    }
    shared_.counters.contract_records_sent += n - before;
    // One wake-up serves the whole batch. Waiting for room afterwards ties the flood to the speed
    // of the socket and keeps out_ from growing without bound.
    writer_wake_.cancel();
    co_await wait_room(kBatchBytes);
  }
}

}  // namespace ostrel::simgw
