/*
 * Sorts decoded gateway messages by request id to the depth stream, tick stream or
 * contract-details request registered for them. Stream items travel in two steps: route() gathers
 * them into one batch per stream, and deliver() pushes the batches and stops at a full stream.
 * Details requests skip the batches and are filled or finished directly. Other threads may change
 * the route table under its mutex, and a version counter tells the reader when its cached route is
 * stale. close() empties the table and ends whatever was in it.
 */
#include "ibkr/router.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "ibkr/depth_mapping.hpp"
#include "ibkr/wire/message_ids.hpp"
#include "logging/logging.hpp"
#include "logging/printable.hpp"

namespace ostrel::ibkr::detail {

namespace {

// Merges several lambdas into one visitor by inheriting their call operators, so std::visit picks
// the branch by the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Farm notices that say data is not flowing: market data (2103), historical data (2105), security
// definitions (2157), and the link between the gateway and the server (2110).
bool is_farm_trouble(int code) {
  // All four lie within 2100 to 2199 and would otherwise pass as ordinary notices.
  return code == 2103 || code == 2105 || code == 2110 || code == 2157;
}

}  // namespace

// With 64 records held, the next one returns false and the caller fails the request. A record
// arriving after the finish is dropped but returns true, so it does not look like an overflow.
bool DetailsRequest::add(wire::ContractData record) {
  std::lock_guard lock(mutex);
  if (finished) return true;
  if (records.size() >= kMaxContractRecords) return false;
  records.push_back(std::move(record));
  return true;
}

// The first finish stands: a later one, such as close() after the end marker, changes nothing and
// wakes nobody.
void DetailsRequest::finish(std::optional<std::string> failure) {
  {
    std::lock_guard lock(mutex);
    if (finished) return;
    finished = true;
    error = std::move(failure);
    // Swapping with an empty vector releases the memory at once, where clear() would keep the
    // capacity.
    if (error) std::vector<wire::ContractData>().swap(records);
  }
  // Outside the lock, so a woken waiter does not run into a mutex still held here.
  ready.notify();
}

// Moves the records out, so the successful result can be taken only once. Before the finish it
// gives nullopt.
std::optional<std::expected<std::vector<wire::ContractData>, Error>> DetailsRequest::outcome() {
  std::lock_guard lock(mutex);
  if (!finished) return std::nullopt;
  if (error) return std::unexpected(Error{*error});
  return std::move(records);
}

// The local copy also shares ownership, so the stream lives through the suspension. An empty
// Parked completes at once.
asio::awaitable<void> Parked::wait_space() {
  // Named: g++ 12 frees a temporary inside co_await twice.
  auto stream = stream_;
  if (auto* depth = std::get_if<std::shared_ptr<DepthStream>>(&stream)) {
    co_await (*depth)->wait_space();
  } else if (auto* tick = std::get_if<std::shared_ptr<TickStream>>(&stream)) {
    co_await (*tick)->wait_space();
  }
}

void UnroutedErrors::log(const wire::ErrorMessage& m) {
  // For example, 2104 is a notice and not farm trouble, so it is routine; 2103 is trouble and 1100
  // is no notice, so both go to the warnings.
  const bool routine = is_notice_code(m.code) && !is_farm_trouble(m.code);
  auto& limiter = (routine ? notices_ : warnings_).of(logging::message_kind(m.id, m.code));
  limiter.warn(logging::ibkr(), [&] {
    const std::string text = describe(m.code, m.text);
    const char* what = routine ? "notice" : "error";
    if (m.id == -1) return fmt::format("IBKR {}: {}", what, text);
    return fmt::format("IBKR {} for request {}: {}", what, m.id, text);
  });
}

bool Router::add(int id, Route route) {
  std::lock_guard lock(mutex_);
  // Checked under the mutex that close() holds while it swaps the table out. A route is thus
  // either added in time to be ended by close(), or refused.
  if (closed_.load()) return false;
  routes_.insert_or_assign(id, std::move(route));
  version_.fetch_add(1);
  return true;
}

void Router::remove(int id) {
  std::lock_guard lock(mutex_);
  if (routes_.erase(id) > 0) version_.fetch_add(1);
}

// The returned pointer leads into `cached_`, not the table, so another thread's remove() cannot
// invalidate it. It holds until a later find() replaces the cache.
const Route* Router::find(int id) {
  // Read before the lookup on purpose. If the table changes in between, the entry is stored with
  // the older number and the next call looks again; a number read after unlocking could mark an
  // outdated route as current.
  const auto version = version_.load();
  if (cached_ && cached_id_ == id && cached_version_ == version) return &*cached_;
  std::lock_guard lock(mutex_);
  // Dropped even if the new id is unknown, which also releases the reference to the previous
  // stream or request.
  cached_.reset();
  auto it = routes_.find(id);
  if (it == routes_.end()) return nullptr;
  cached_ = it->second;
  cached_id_ = id;
  cached_version_ = version;
  return &*cached_;
}

// Picks whichever depth stream the unordered table yields first, or null if there is none.
std::shared_ptr<DepthStream> Router::any_depth_stream() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, route] : routes_) {
    if (const auto* stream = std::get_if<std::shared_ptr<DepthStream>>(&route)) return *stream;
  }
  return nullptr;
}

void Router::warn_malformed(const std::string& why) {
  malformed_.warn(logging::ibkr(), [&] {
    return fmt::format("Skipped a malformed IBKR message: {}", logging::printable(why));
  });
}

// A message of the wrong kind for a contract-details request fails it; streams ignore it.
void Router::fail_details(int id, int msg_id) {
  const Route* route = find(id);
  if (route == nullptr) return;
  if (const auto* details = std::get_if<std::shared_ptr<DetailsRequest>>(route)) {
    auto request = *details;  // the route owns the pointer
    // Removed before it is finished, so further messages for this id no longer find the request.
    remove(id);
    request->finish(fmt::format("unexpected message {} for the contract details request", msg_id));
  }
}

// Appends to the stream's batch, which keeps its items in arrival order. The scan runs on past a
// free slot, because the stream's own slot may come after it; taking the free one early would
// split the batch in two.
template <class Item>
void Router::hold(const std::shared_ptr<rt::BoundedQueue<Item>>& stream, Item item) {
  auto& pending = [this]() -> std::vector<Pending<Item>>& {
    if constexpr (std::is_same_v<Item, DepthItem>) {
      return pending_depth_;
    } else {
      return pending_tick_;
    }
  }();
  Pending<Item>* free = nullptr;
  for (auto& p : pending) {
    if (p.stream == stream) {
      p.items.push_back(std::move(item));
      return;
    }
    if (!p.stream && !free) free = &p;
  }
  if (!free) free = &pending.emplace_back();
  free->stream = stream;
  free->items.push_back(std::move(item));
}

// Stops at the first full stream and leaves its slot as it is, with `delivered` marking where the
// next call resumes. Slots already emptied are skipped then.
template <class Item>
Parked Router::deliver(std::vector<Pending<Item>>& pending) {
  for (auto& p : pending) {
    if (!p.stream) continue;
    // Gone: the consumer let go, or the stream ended; what is left is dropped.
    if (p.stream->push_many(p.items, p.delivered) == rt::Push::Full) return Parked(p.stream);
    p.stream.reset();
    // Keeps the vector's capacity for the next stream that takes this slot.
    p.items.clear();
    p.delivered = 0;
  }
  return {};
}

// Depth goes first, so a full depth stream also holds back the tick items until it has room.
Parked Router::deliver() {
  if (auto parked = deliver(pending_depth_)) return parked;
  return deliver(pending_tick_);
}

// Takes the message by non-const reference because records and error texts are moved out of it.
void Router::route(wire::Message& message) {
  auto to_depth = [this](int id) -> const std::shared_ptr<DepthStream>* {
    const Route* route = find(id);
    return route ? std::get_if<std::shared_ptr<DepthStream>>(route) : nullptr;
  };
  auto depth_row = [&](auto& m, int msg_id) {
    if (const auto* stream = to_depth(m.req_id)) {
      auto row = to_depth_update(m);
      // A row that could not be mapped travels on the same stream as an IgnoredDepthRow, in its
      // place among the updates, so the consumer learns of the gap.
      hold(*stream, row ? DepthItem(std::move(*row)) : DepthItem(std::move(row.error())));
      return;
    }
    fail_details(m.req_id, msg_id);
  };
  // Returns an owning copy, so the request survives its own removal from the table.
  auto details = [this](int id) -> std::shared_ptr<DetailsRequest> {
    const Route* route = find(id);
    if (route == nullptr) return nullptr;
    const auto* request = std::get_if<std::shared_ptr<DetailsRequest>>(route);
    return request ? *request : nullptr;
  };

  std::visit(
      Overloaded{
          [&](wire::MktDepthL2& m) { depth_row(m, wire::msg_id::kMktDepthL2); },
          [&](wire::MktDepth& m) { depth_row(m, wire::msg_id::kMktDepth); },
          [&](wire::TickByTickLast& m) {
            if (const Route* route = find(m.req_id)) {
              if (const auto* s = std::get_if<std::shared_ptr<TickStream>>(route)) {
                hold(*s, TickItem(TickPrint{m.time, m.price, m.size, std::string(m.exchange)}));
                return;
              }
            }
            fail_details(m.req_id, wire::msg_id::kTickByTick);
          },
          [&](wire::TickByTickBidAsk& m) { fail_details(m.req_id, wire::msg_id::kTickByTick); },
          [&](wire::TickByTickMidPoint& m) { fail_details(m.req_id, wire::msg_id::kTickByTick); },
          [&](wire::ContractData& m) {
            // Read first, since the record is moved away in the next step.
            const int id = m.req_id;
            if (auto request = details(id); request && !request->add(std::move(m))) {
              remove(id);
              request->finish(fmt::format(
                  "more than {} contract details records for one request; a stock has one",
                  kMaxContractRecords));
            }
          },
          [&](wire::ContractDataEnd& m) {
            if (auto request = details(m.req_id)) {
              remove(m.req_id);
              request->finish(std::nullopt);
            }
          },
          [&](wire::ErrorMessage& m) {
            // An id of -1 belongs to no request, so the table is not searched.
            const Route* route = m.id == -1 ? nullptr : find(m.id);
            if (route == nullptr) {
              unrouted_.log(m);
              if (m.id == -1 && is_connectivity_code(m.code)) {
                if (auto stream = any_depth_stream()) {
                  // Sent as a Notice although 1100 to 1102 lie outside the notice range: as a
                  // GatewayError it would count as a refusal and end the relay.
                  hold(stream, DepthItem(Notice{m.code, std::move(m.text)}));
                }
              }
              return;
            }
            std::visit(Overloaded{
                           [&](const std::shared_ptr<DepthStream>& s) {
                             // On a depth stream 2150 becomes a Notice and 317 a GatewayError.
                             hold(s, is_notice_code(m.code)
                                         ? DepthItem(Notice{m.code, std::move(m.text)})
                                         : DepthItem(GatewayError{m.code, std::move(m.text)}));
                           },
                           [&](const std::shared_ptr<TickStream>& s) {
                             // TickItem has no Notice, so warnings arrive as a GatewayError too
                             // and is_refusal() tells them apart by code.
                             hold(s, TickItem(GatewayError{m.code, std::move(m.text)}));
                           },
                           [&](const std::shared_ptr<DetailsRequest>& d) {
                             auto request = d;
                             remove(m.id);
                             request->finish(describe(m.code, m.text));
                           },
                       },
                       *route);
          },
          [](auto&) {},
      },
      message);
}

bool Router::close(const std::string& reason) {
  // Takes the table over so that streams and requests are ended after the mutex is released;
  // waking their waiters under it could block them in add() or remove().
  std::unordered_map<int, Route> routes;
  {
    std::lock_guard lock(mutex_);
    if (closed_.exchange(true)) return false;
    routes.swap(routes_);
    version_.fetch_add(1);
  }
  for (auto& [id, route] : routes) {
    std::visit(Overloaded{
                   [&](const std::shared_ptr<DetailsRequest>& d) { d->finish(reason); },
                   [&](const auto& stream) { stream->end(reason); },
               },
               route);
  }
  // The reader may be waiting for room in a stream that nobody drains any more.
  for (auto& p : pending_depth_) {
    // remove() may have taken a stream out of the table while items were still held for it, and
    // the loop above would then miss it.
    if (p.stream) p.stream->end(reason);
  }
  for (auto& p : pending_tick_) {
    if (p.stream) p.stream->end(reason);
  }
  return true;
}

}  // namespace ostrel::ibkr::detail
