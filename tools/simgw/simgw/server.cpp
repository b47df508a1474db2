#include "simgw/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "ibkr/wire/frame.hpp"
#include "ibkr/wire/message_ids.hpp"
#include "ibkr/wire/versions.hpp"
#include "simgw/client_requests.hpp"
#include "simgw/contract_table.hpp"
#include "simgw/depth_model.hpp"
#include "simgw/junk.hpp"
#include "simgw/notices.hpp"
#include "simgw/pacer.hpp"
#include "simgw/random.hpp"
#include "simgw/row_faults.hpp"
#include "simgw/server_messages.hpp"
#include "simgw/trade_model.hpp"

namespace ostrel::simgw {

namespace {

using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kClientIdInUse =
    "Unable to connect as the client id is already in use. Retry with a unique client id.";
constexpr std::string_view kNoSecurityDefinition =
    "No security definition has been found for the request";
constexpr std::string_view kDepthResetText =
    "Market depth data has been RESET. Please empty deep book contents before applying any new "
    "entries.";
constexpr std::string_view kAccounts = "DU1234567,DU7654321";
constexpr int kMaxDepthStreams = 3;
constexpr int kMaxDepthRows = 100;
constexpr int kDepthNoticeCode = 2152;
// Wake-ups of a paced stream are at least this far apart; faster rates go out in batches.
constexpr auto kMinTick = std::chrono::milliseconds(1);

// Bytes queued for the socket before a stream waits: big batches keep the burst cheap, the cap
// keeps a client that does not read from growing our memory.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::size_t kHighWater = 1024 * 1024;

std::string_view refusal_text(int code) {
  switch (code) {
    case 309:
      return "Max number (3) of market depth requests has been reached";
    case 354:
      return "Requested market data is not subscribed.";
    case 10092:
      return "Deep market data is not supported for this combination of security type/exchange";
    case 10189:
      return "Failed to request tick-by-tick data";
    default:
      return "Market data request failed";
  }
}

std::tm utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return tm;
}

std::string format_date(std::tm tm) {
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Waits on a timer that never expires by itself; cancel() wakes every waiter. Waiters re-check
// their condition in a loop, and with one thread nothing runs between the check and the wait.
awaitable<void> wait_signal(asio::steady_timer& timer) { co_await timer.async_wait(use_nothrow); }

struct Counters {
  std::atomic<std::size_t> live_connections{0};
  std::atomic<std::uint64_t> req_mkt_depth{0};
  std::atomic<std::uint64_t> cancel_mkt_depth{0};
  std::atomic<std::uint64_t> req_tick_by_tick{0};
  std::atomic<std::uint64_t> cancel_tick_by_tick{0};
  std::atomic<std::uint64_t> req_contract_details{0};
  std::atomic<std::uint64_t> depth_messages_sent{0};
  std::atomic<std::uint64_t> trade_prints_sent{0};
  std::atomic<std::size_t> live_depth_streams{0};
  std::atomic<std::size_t> live_trade_streams{0};
  std::atomic<std::uint64_t> notices_sent{0};
  std::atomic<std::uint64_t> subscriptions_lost{0};
  std::atomic<std::uint64_t> junk_depth_rows_sent{0};
  std::atomic<std::uint64_t> junk_prints_sent{0};
  std::atomic<std::uint64_t> garbage_frames_sent{0};
  std::atomic<std::uint64_t> contract_records_sent{0};
};

struct Shared {
  Options options;
  std::uint16_t port = 0;  // the bound one, named by notice 1300
  Counters counters;
  mutable std::mutex ids_mutex;
  std::multiset<int> client_ids;

  bool claim_id(int id) {
    std::lock_guard lock(ids_mutex);
    if (std::ranges::find(options.taken, id) != options.taken.end()) return false;
    if (client_ids.contains(id)) return false;
    client_ids.insert(id);
    return true;
  }
  void release_id(int id) {
    std::lock_guard lock(ids_mutex);
    if (const auto it = client_ids.find(id); it != client_ids.end()) client_ids.erase(it);
  }
};

struct DepthStream {
  DepthStream(asio::any_io_executor ex, MktDepthRequest req, DepthModel model,
              std::uint64_t junk_seed)
      : request(std::move(req)),
        model(std::move(model)),
        timer(ex),
        refusal(std::move(ex)),
        junk(junk_seed) {}

  MktDepthRequest request;
  DepthModel model;
  asio::steady_timer timer;
  asio::steady_timer refusal;  // a late refusal's
  Junk junk;
  bool active = true;
  std::uint64_t sent = 0;
  std::uint64_t since_reset = 0;
};

struct TradeStream {
  TradeStream(asio::any_io_executor ex, TickByTickRequest req, int tick_type, TradeModel model,
              std::uint64_t seed)
      : request(std::move(req)),
        tick_type(tick_type),
        model(std::move(model)),
        timer(ex),
        refusal(std::move(ex)),
        pacing_seed(seed),
        junk(~seed) {}

  TickByTickRequest request;
  int tick_type;
  TradeModel model;
  asio::steady_timer timer;
  asio::steady_timer refusal;  // a late refusal's
  std::uint64_t pacing_seed;
  Junk junk;
  bool active = true;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Shared& shared, std::uint64_t serial)
      : socket_(std::move(socket)),
        shared_(shared),
        opts_(shared.options),
        faults_(opts_),
        serial_(serial),
        writer_wake_(socket_.get_executor(), Clock::time_point::max()),
        drained_(socket_.get_executor(), Clock::time_point::max()),
        notice_timer_(socket_.get_executor()),
        garbage_timer_(socket_.get_executor()) {
    ++shared_.counters.live_connections;
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() { close(); }

  awaitable<void> run() {
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), writer(), asio::detached);
    if (co_await handshake()) co_await reader();
    if (!stalled_) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    writer_wake_.cancel();
    drained_.cancel();
    notice_timer_.cancel();
    garbage_timer_.cancel();
    shared_.counters.depth_messages_sent += std::exchange(uncounted_rows_, 0);
    for (auto& [id, stream] : depth_) stop(*stream);
    for (auto& [id, stream] : trades_) stop(*stream);
    shared_.counters.live_depth_streams -= depth_.size();
    shared_.counters.live_trade_streams -= trades_.size();
    depth_.clear();
    trades_.clear();
    if (client_id_) shared_.release_id(*client_id_);
    client_id_.reset();
    --shared_.counters.live_connections;
    log("closed");
  }

 private:
  template <typename... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) {
    if (!opts_.verbose) return;
    fmt::print(stderr, "ostrel-simgw: connection {}: {}\n", serial_,
               fmt::format(format, std::forward<Args>(args)...));
  }

  // Nothing more goes out once the stream is closing or has been made unreadable.
  bool sending() const { return !closed_ && !close_when_flushed_ && !broken_; }

  void send(std::string_view frame) {
    if (!sending()) return;
    out_ += frame;
    writer_wake_.cancel();
  }

  void close_when_flushed() {
    close_when_flushed_ = true;
    writer_wake_.cancel();
  }

  awaitable<void> writer() {
    auto self = shared_from_this();
    while (!closed_) {
      if (out_.empty()) {
        if (close_when_flushed_) break;
        co_await wait_signal(writer_wake_);
        continue;
      }
      inflight_.swap(out_);
      drained_.cancel();  // producers may fill the other buffer meanwhile
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(inflight_), use_nothrow);
      inflight_.clear();
      drained_.cancel();
      if (ec) break;
    }
    close();
  }

  awaitable<void> wait_room(std::size_t limit) {
    while (!closed_ && out_.size() >= limit) co_await wait_signal(drained_);
  }

  // The next whole frame, cut by the same reader the connection goes on with; nothing when the
  // socket ends or the stream cannot be framed.
  awaitable<std::optional<std::string>> read_frame() {
    for (;;) {
      auto next = frames_.next();
      if (!next) {
        log("{}", next.error().text);
        co_return std::nullopt;
      }
      if (*next) co_return std::string(**next);
      auto space = frames_.prepare(64 * 1024);
      auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), use_nothrow);
      if (ec) co_return std::nullopt;
      frames_.commit(n);
    }
  }

  awaitable<bool> handshake() {
    std::array<char, 4> prefix{};
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(prefix), use_nothrow);
    if (ec || std::memcmp(prefix.data(), "API\0", 4) != 0) co_return false;
    const auto hello = co_await read_frame();
    if (!hello || hello->empty() || hello->size() > 1024) co_return false;
    const std::string& text = *hello;
    log("hello \"{}\"", text);
    if (opts_.close_in_handshake) co_return false;
    if (opts_.silent) {
      std::array<char, 4096> sink;
      for (;;) {
        std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(sink), use_nothrow);
        if (ec) co_return false;
      }
    }
    const auto range = parse_hello(text);
    if (!range) co_return false;
    version_ = std::min(opts_.server_version, range->max_version);
    if (version_ < range->min_version) co_return false;
    const std::tm now = utc_now();
    send(connect_ack(version_, fmt::format("{} {:02}:{:02}:{:02} UTC", format_date(now),
                                           now.tm_hour, now.tm_min, now.tm_sec)));
    co_return true;
  }

  awaitable<void> reader() {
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

  void handle(std::string_view payload) {
    auto request = decode_request(payload, version_);
    if (!request) {
      log("ignored malformed request: {}", request.error().text());
      return;
    }
    if (auto* start = std::get_if<StartApi>(&*request)) return start_api(*start);
    if (!client_id_) return;  // nothing is served before the API has started
    std::visit(
        [this](auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, ContractDetailsRequest>) contract_details(r);
          if constexpr (std::is_same_v<T, MktDepthRequest>) mkt_depth(std::move(r));
          if constexpr (std::is_same_v<T, CancelMktDepth>) cancel_mkt_depth(r);
          if constexpr (std::is_same_v<T, TickByTickRequest>) tick_by_tick(std::move(r));
          if constexpr (std::is_same_v<T, CancelTickByTick>) cancel_tick_by_tick(r);
        },
        *request);
  }

  void start_api(const StartApi& r) {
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
    if (!opts_.notices.empty()) {
      asio::co_spawn(socket_.get_executor(), notice_schedule(), asio::detached);
    }
    if (opts_.garbage_rate > 0) {
      asio::co_spawn(socket_.get_executor(), garbage_stream(), asio::detached);
    }
  }

  // The scheduled notices, timed from the start of the API, and what each does to the link.
  awaitable<void> notice_schedule() {
    auto self = shared_from_this();
    const auto start = Clock::now();
    for (const auto& notice : opts_.notices) {
      notice_timer_.expires_at(start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(notice.seconds)));
      co_await notice_timer_.async_wait(use_nothrow);
      if (!sending()) co_return;
      link_notice(notice.code);
    }
  }

  void link_notice(int code) {
    const auto text = notice_text(code, shared_.port).value_or("");
    send(error_message(version_, -1, code, text));
    ++shared_.counters.notices_sent;
    log("notice {}", code);
    switch (code) {
      case notice_code::kConnectivityLost:
        link_down_ = true;
        break;
      case notice_code::kRestoredDataLost:
        // The gateway forgets every subscription; the client has to ask again.
        link_down_ = false;
        drop_subscriptions();
        break;
      case notice_code::kRestoredDataMaintained:
        link_down_ = false;
        for (auto& [id, stream] : depth_) stream->timer.cancel();
        for (auto& [id, stream] : trades_) stream->timer.cancel();
        break;
      case notice_code::kSocketPortReset:
        close_when_flushed();
        break;
      default:
        break;
    }
  }

  void drop_subscriptions() {
    for (auto& [id, stream] : depth_) stop(*stream);
    for (auto& [id, stream] : trades_) stop(*stream);
    shared_.counters.subscriptions_lost += depth_.size() + trades_.size();
    shared_.counters.live_depth_streams -= depth_.size();
    shared_.counters.live_trade_streams -= trades_.size();
    depth_.clear();
    trades_.clear();
  }

  // Market data waits while the gateway's own link is down, until 1101 or 1102 (or the end).
  template <typename Stream>
  awaitable<void> hold_while_down(Stream& s) {
    while (link_down_ && s.active && sending()) {
      s.timer.expires_at(Clock::time_point::max());
      co_await s.timer.async_wait(use_nothrow);
    }
  }

  awaitable<void> garbage_stream() {
    auto self = shared_from_this();
    Pacer pacer(opts_.garbage_rate, Clock::now());
    std::uint64_t kind = 0;
    while (sending()) {
      const auto now = Clock::now();
      std::uint64_t sent = 0;
      while (out_.size() < kHighWater && pacer.take(now)) {
        const int req_id = depth_.empty() ? 0 : depth_.begin()->first;
        out_ += malformed_frame(version_, kind++, req_id);
        ++sent;
      }
      if (sent != 0) {
        shared_.counters.garbage_frames_sent += sent;
        writer_wake_.cancel();
      }
      if (out_.size() >= kHighWater) {
        co_await wait_room(kHighWater);
        continue;
      }
      garbage_timer_.expires_at(std::max(pacer.next_at(), now + kMinTick));
      co_await garbage_timer_.async_wait(use_nothrow);
    }
  }

  void contract_details(const ContractDetailsRequest& r) {
    ++shared_.counters.req_contract_details;
    if (opts_.contract_silent) return;
    if (opts_.contract_error || r.symbol == kNoSuchSymbol) {
      send(error_message(version_, r.req_id, 200, kNoSecurityDefinition));
      return;
    }
    if (!opts_.contract_empty) {
      const std::tm today = utc_now();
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
  awaitable<void> contract_flood(int req_id, std::vector<ContractRecord> records) {
    auto self = shared_from_this();
    const auto first_con_id = records.front().con_id;
    std::uint64_t n = 0;
    while (sending()) {
      const auto before = n;
      while (out_.size() < kBatchBytes) {
        auto& record = records[n % records.size()];
        record.con_id = first_con_id + static_cast<std::int64_t>(n);
        out_ += contract_data(version_, req_id, record);
        ++n;
      }
      shared_.counters.contract_records_sent += n - before;
      writer_wake_.cancel();
      co_await wait_room(kBatchBytes);
    }
  }

  std::string depth_notice_text() const {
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

  std::uint64_t seed_for(std::string_view symbol, int req_id) const {
    return mix_seed(opts_.seed + static_cast<std::uint64_t>(req_id) * 0x9e3779b97f4a7c15ULL,
                    symbol);
  }

  bool fractional_sizes() const {
    return version_ >= ibkr::wire::min_server_ver::kFractionalSizeSupport;
  }

  void mkt_depth(MktDepthRequest r) {
    ++shared_.counters.req_mkt_depth;
    log("reqMktDepth {} {} rows={} smart={}", r.req_id, r.symbol, r.num_rows, r.smart_depth);
    if (opts_.depth_error != 0 && opts_.depth_error_after <= 0) {
      const auto notice = error_message(version_, r.req_id, kDepthNoticeCode, depth_notice_text());
      if (opts_.depth_refusal_notice == RefusalNotice::First) send(notice);
      send(error_message(version_, r.req_id, opts_.depth_error, refusal_text(opts_.depth_error)));
      if (opts_.depth_refusal_notice == RefusalNotice::After) send(notice);
      return;
    }
    if (depth_.contains(r.req_id)) {
      send(error_message(version_, r.req_id, 322, "Error processing request. Duplicate ticker id"));
      return;
    }
    if (depth_.size() >= kMaxDepthStreams) {
      send(error_message(version_, r.req_id, 309, refusal_text(309)));
      return;
    }
    const int rows = std::clamp(r.num_rows, 0, kMaxDepthRows);
    const auto seed = seed_for(r.symbol, r.req_id);
    DepthModel model(seed, reference_price_cents(r.symbol), rows, fractional_sizes(),
                     DepthQuirks{.no_trim = opts_.no_trim,
                                 .zero_sizes = opts_.zero_sizes,
                                 .sparse = opts_.sparse});
    auto stream = std::make_shared<DepthStream>(socket_.get_executor(), std::move(r),
                                                std::move(model), ~seed);
    depth_[stream->request.req_id] = stream;
    ++shared_.counters.live_depth_streams;
    asio::co_spawn(socket_.get_executor(), depth_stream(stream), asio::detached);
    if (opts_.depth_error != 0) {
      asio::co_spawn(socket_.get_executor(),
                     refuse_later(stream, depth_, shared_.counters.live_depth_streams,
                                  opts_.depth_error, opts_.depth_error_after),
                     asio::detached);
    }
    if (opts_.stall) stalled_ = true;
  }

  void cancel_mkt_depth(const CancelMktDepth& r) {
    ++shared_.counters.cancel_mkt_depth;
    log("cancelMktDepth {}", r.req_id);
    if (const auto it = depth_.find(r.req_id); it != depth_.end()) {
      stop(*it->second);
      depth_.erase(it);
      --shared_.counters.live_depth_streams;
    }
  }

  void tick_by_tick(TickByTickRequest r) {
    ++shared_.counters.req_tick_by_tick;
    log("reqTickByTickData {} {} {}", r.req_id, r.symbol, r.tick_type);
    const int tick_type = r.tick_type == "AllLast" ? 2 : r.tick_type == "Last" ? 1 : 0;
    if (tick_type == 0 || trades_.contains(r.req_id)) return;  // no bid/ask or midpoint stream
    if (opts_.trade_error != 0 && opts_.trade_error_after <= 0) {
      send(error_message(version_, r.req_id, opts_.trade_error, refusal_text(opts_.trade_error)));
      return;
    }
    const auto seed = seed_for(r.symbol, r.req_id) ^ 0x5bd1e995ULL;
    TradeModel model(seed, reference_price_cents(r.symbol), fractional_sizes());
    auto stream = std::make_shared<TradeStream>(socket_.get_executor(), std::move(r), tick_type,
                                                std::move(model), seed + 1);
    trades_[stream->request.req_id] = stream;
    ++shared_.counters.live_trade_streams;
    asio::co_spawn(socket_.get_executor(), trade_stream(stream), asio::detached);
    if (opts_.trade_error != 0) {
      asio::co_spawn(socket_.get_executor(),
                     refuse_later(stream, trades_, shared_.counters.live_trade_streams,
                                  opts_.trade_error, opts_.trade_error_after),
                     asio::detached);
    }
  }

  void cancel_tick_by_tick(const CancelTickByTick& r) {
    ++shared_.counters.cancel_tick_by_tick;
    log("cancelTickByTickData {}", r.req_id);
    if (const auto it = trades_.find(r.req_id); it != trades_.end()) {
      stop(*it->second);
      trades_.erase(it);
      --shared_.counters.live_trade_streams;
    }
  }

  template <typename Stream>
  static void stop(Stream& stream) {
    stream.active = false;
    stream.timer.cancel();
    stream.refusal.cancel();
  }

  // A stream that runs `seconds`, then is refused as the gateway does it: the error, and nothing
  // more for the request.
  template <typename Stream>
  awaitable<void> refuse_later(std::shared_ptr<Stream> stream,
                               std::map<int, std::shared_ptr<Stream>>& streams,
                               std::atomic<std::size_t>& live, int code, double seconds) {
    auto self = shared_from_this();
    stream->refusal.expires_after(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    co_await stream->refusal.async_wait(use_nothrow);
    if (!stream->active || !sending()) co_return;
    const int id = stream->request.req_id;
    stop(*stream);
    streams.erase(id);
    --live;
    log("refusing request {} with {}", id, code);
    send(error_message(version_, id, code, refusal_text(code)));
  }

  bool alive(const DepthStream& s) const { return s.active && sending(); }

  // A venue's name padded to --long-names bytes; distinct venues stay distinct.
  std::string long_name(std::string_view venue) const {
    std::string name(venue);
    if (name.size() < opts_.long_names) name.resize(opts_.long_names, 'X');
    return name;
  }

  void append_row(DepthStream& s, const DepthRow& row) {
    if (opts_.long_names > 0 && s.request.smart_depth) {
      DepthRow named = row;
      const std::string name = long_name(row.market_maker);
      named.market_maker = name;
      append_depth_l2(out_, version_, s.request.req_id, named, true);
    } else if (s.request.smart_depth) {
      append_depth_l2(out_, version_, s.request.req_id, row, true);
    } else {
      append_depth(out_, s.request.req_id, row);
    }
    ++s.sent;
    ++depth_rows_;
    ++uncounted_rows_;
  }

  // Publishes the row count with the wake-up instead of an atomic add per row.
  void wake_writer() {
    shared_.counters.depth_messages_sent.fetch_add(uncounted_rows_, std::memory_order_relaxed);
    uncounted_rows_ = 0;
    shared_.counters.junk_depth_rows_sent += std::exchange(junk_rows_, 0);
    writer_wake_.cancel();
  }

  // Whatever the fault switches add after a row.
  void after_row(const DepthStream& s) {
    const RowFaults::After after = faults_.after_row(depth_rows_);
    if (after.garbage) {
      // A depth row whose position is not a number: the frame is whole, its content is not.
      out_ += malformed_frame(version_, 0, s.request.req_id);
      ++shared_.counters.garbage_frames_sent;
      log("sent a malformed frame");
    }
    if (after.oversize) {
      // 32 MiB announced, a few bytes sent: nothing after this can be framed again.
      out_.append(
          "\x02\x00\x00\x00"
          "13\0"
          "1\0",
          9);
      broken_ = true;
      log("sent an oversized frame header");
    }
    if (after.close) {
      log("closing after {} depth rows", depth_rows_);
      close_when_flushed();
    }
  }

  // Appends one row and whatever the fault switches add after it; false when the stream must end.
  bool emit(DepthStream& s, const DepthRow& row) {
    append_row(s, row);
    if (opts_.non_finite && s.junk.due()) {
      s.junk.append_depth_row(out_, version_, s.request.req_id, s.request.smart_depth, true,
                              s.model);
      ++junk_rows_;
    }
    after_row(s);
    if (alive(s) && faults_.reset_due(s.since_reset)) {
      out_ += error_message(version_, s.request.req_id, ibkr::wire::kDepthResetCode, kDepthResetText);
      for (const auto& rebuilt : s.model.snapshot()) {
        if (!alive(s)) break;
        append_row(s, rebuilt);
        after_row(s);
      }
    }
    return alive(s);
  }

  awaitable<void> depth_stream(std::shared_ptr<DepthStream> stream) {
    auto self = shared_from_this();
    DepthStream& s = *stream;
    send(error_message(version_, s.request.req_id, kDepthNoticeCode, depth_notice_text()));
    if (opts_.notice_storm > 0) {
      // In the same write: the link lost and back, over and over, state unchanged at the end.
      std::string storm;
      for (std::uint64_t n = 0; n < opts_.notice_storm; ++n) {
        storm += error_message(version_, -1, notice_code::kConnectivityLost,
                               notice_text(notice_code::kConnectivityLost, shared_.port).value_or(""));
        storm += error_message(version_, -1, notice_code::kRestoredDataMaintained,
                               notice_text(notice_code::kRestoredDataMaintained, shared_.port)
                                   .value_or(""));
      }
      send(std::move(storm));
    }
    if (s.model.num_rows() == 0) co_return;
    co_await hold_while_down(s);

    // The opening book goes out at once, as the gateway does.
    while (alive(s) && s.model.filling()) {
      if (!emit(s, s.model.next())) break;
    }
    wake_writer();
    if (opts_.restore_after_subscribe && alive(s)) {
      // The gateway forgets the subscription as soon as it has served it.
      link_notice(notice_code::kRestoredDataLost);
      co_return;
    }

    if (opts_.burst != 0) {
      while (alive(s) && s.sent < opts_.burst) {
        if (link_down_) {
          co_await hold_while_down(s);
          continue;
        }
        while (s.sent < opts_.burst && out_.size() < kBatchBytes) {
          if (!emit(s, s.model.next())) break;
        }
        wake_writer();
        co_await wait_room(kBatchBytes);
      }
      if (alive(s)) {
        append_row(s, s.model.mark(static_cast<std::int64_t>(kBurstMarkerPrice * 100)));
        after_row(s);
        wake_writer();
      }
      co_return;
    }
    if (opts_.rate <= 0) co_return;

    Pacer pacer(opts_.rate, Clock::now());
    while (alive(s)) {
      if (link_down_) {
        co_await hold_while_down(s);
        continue;
      }
      const auto now = Clock::now();
      while (out_.size() < kHighWater && pacer.take(now)) {
        if (!emit(s, s.model.next())) break;
      }
      wake_writer();
      if (!alive(s)) break;
      if (out_.size() >= kHighWater) {
        co_await wait_room(kHighWater);
        continue;
      }
      s.timer.expires_at(std::max(pacer.next_at(), now + kMinTick));
      co_await s.timer.async_wait(use_nothrow);
    }
  }

  awaitable<void> trade_stream(std::shared_ptr<TradeStream> stream) {
    auto self = shared_from_this();
    TradeStream& s = *stream;
    if (opts_.trade_rate <= 0) co_return;
    Pacer pacer(opts_.trade_rate, Clock::now(), s.pacing_seed);
    while (s.active && sending()) {
      if (link_down_) {
        co_await hold_while_down(s);
        continue;
      }
      const auto now = Clock::now();
      std::optional<std::int64_t> bid;
      std::optional<std::int64_t> ask;
      for (const auto& [id, depth] : depth_) {
        if (depth->request.symbol == s.request.symbol && depth->model.best_bid() &&
            depth->model.best_ask()) {
          bid = depth->model.best_bid();
          ask = depth->model.best_ask();
          break;
        }
      }
      const auto unix_time = static_cast<std::int64_t>(std::time(nullptr));
      std::uint64_t prints = 0;
      std::uint64_t junk = 0;
      while (out_.size() < kHighWater && pacer.take(now)) {
        auto print = s.model.next(unix_time, bid, ask, s.tick_type);
        if (opts_.long_names > 0) print.exchange = long_name(print.exchange);
        out_ += tick_by_tick_last(s.request.req_id, print);
        ++prints;
        if (opts_.non_finite && s.junk.due()) {
          out_ += s.junk.print(s.request.req_id, s.tick_type, unix_time);
          ++junk;
        }
      }
      if (prints != 0) {
        shared_.counters.trade_prints_sent.fetch_add(prints, std::memory_order_relaxed);
        shared_.counters.junk_prints_sent.fetch_add(junk, std::memory_order_relaxed);
        writer_wake_.cancel();
      }
      if (out_.size() >= kHighWater) {
        co_await wait_room(kHighWater);
        continue;
      }
      s.timer.expires_at(std::max(pacer.next_at(), now + kMinTick));
      co_await s.timer.async_wait(use_nothrow);
    }
  }

  tcp::socket socket_;
  Shared& shared_;
  const Options& opts_;
  RowFaults faults_;
  ibkr::wire::FrameReader frames_;  // the hello, then every request
  std::uint64_t serial_;
  asio::steady_timer writer_wake_;
  asio::steady_timer drained_;
  std::string out_;
  std::string inflight_;
  bool closed_ = false;
  bool close_when_flushed_ = false;
  bool broken_ = false;
  bool refused_ = false;
  bool stalled_ = false;
  bool link_down_ = false;  // between notices 1100 and 1101/1102
  int version_ = 0;
  std::optional<int> client_id_;
  std::uint64_t depth_rows_ = 0;
  std::uint64_t uncounted_rows_ = 0;
  std::uint64_t junk_rows_ = 0;
  asio::steady_timer notice_timer_;
  asio::steady_timer garbage_timer_;
  std::map<int, std::shared_ptr<DepthStream>> depth_;
  std::map<int, std::shared_ptr<TradeStream>> trades_;
};

}  // namespace

struct Server::Impl {
  Shared shared;
  std::atomic<std::uint16_t> port{0};
  std::thread thread;
  // Declared last: destroyed first, taking the suspended coroutines (and their connections)
  // with it while everything they point to is still alive.
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::weak_ptr<Connection>> connections;

  awaitable<void> accept_loop() {
    std::uint64_t serial = 0;
    asio::steady_timer backoff(*io);
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_nothrow);
      if (!acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: try again shortly instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(use_nothrow);
        continue;
      }
      asio::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Connection>(std::move(socket), shared, ++serial);
      std::erase_if(connections, [](const auto& w) { return w.expired(); });
      connections.push_back(conn);
      asio::co_spawn(*io, conn->run(), asio::detached);
    }
  }
};

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : impl_(std::make_unique<Impl>()) { start(std::move(options)); }

Server::~Server() { stop(); }

void Server::start(Options options) {
  if (impl_->thread.joinable()) throw std::logic_error("simulated gateway already running");
  impl_->shared.options = std::move(options);
  impl_->io = std::make_unique<asio::io_context>(1);
  impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), impl_->shared.options.port);
  auto& acceptor = *impl_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  impl_->port = acceptor.local_endpoint().port();
  impl_->shared.port = impl_->port;
  asio::co_spawn(*impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
}

void Server::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(*impl_->io, [impl = impl_.get()] {
    asio::error_code ignored;
    impl->acceptor->close(ignored);
    for (auto& weak : impl->connections) {
      if (auto conn = weak.lock()) conn->close();
    }
    impl->io->stop();
  });
  impl_->thread.join();
  impl_->connections.clear();
  impl_->acceptor.reset();
  impl_->io.reset();
  impl_->port = 0;
}

std::uint16_t Server::port() const { return impl_->port; }

Stats Server::stats() const {
  const auto& c = impl_->shared.counters;
  Stats s;
  s.live_connections = c.live_connections;
  {
    std::lock_guard lock(impl_->shared.ids_mutex);
    s.client_ids.assign(impl_->shared.client_ids.begin(), impl_->shared.client_ids.end());
  }
  s.req_mkt_depth = c.req_mkt_depth;
  s.cancel_mkt_depth = c.cancel_mkt_depth;
  s.req_tick_by_tick = c.req_tick_by_tick;
  s.cancel_tick_by_tick = c.cancel_tick_by_tick;
  s.req_contract_details = c.req_contract_details;
  s.depth_messages_sent = c.depth_messages_sent;
  s.trade_prints_sent = c.trade_prints_sent;
  s.live_depth_streams = c.live_depth_streams;
  s.live_trade_streams = c.live_trade_streams;
  s.notices_sent = c.notices_sent;
  s.subscriptions_lost = c.subscriptions_lost;
  s.junk_depth_rows_sent = c.junk_depth_rows_sent;
  s.junk_prints_sent = c.junk_prints_sent;
  s.garbage_frames_sent = c.garbage_frames_sent;
  s.contract_records_sent = c.contract_records_sent;
  return s;
}

bool Server::wait_for(const std::function<bool(const Stats&)>& pred,
                      std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred(stats())) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace ostrel::simgw
