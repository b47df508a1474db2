#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "ibkr/subscription.hpp"
#include "rt/channel.hpp"
#include "rt/notifier.hpp"

namespace ostrel::ibkr {

enum class RelayEnd { StreamEnded, ReceiverGone, Refused };

// Forwards a subscription's items to a channel until the stream ends, the receiver lets go or an
// item is a refusal (`refuses`; it is mapped, sent, and nothing after it is). `map` turns an item
// into what the channel carries, or nothing for one it only logs. Batches are taken and sent
// without waiting, each under one lock with one wake-up; only an empty buffer or a full channel
// suspends, on one notifier shared by both.
template <class Item, class Event, class Map, class Refuses>
asio::awaitable<RelayEnd> relay(Subscription<Item>& subscription, rt::Sender<Event>& tx, Map map,
                                Refuses refuses) {
  auto wake = std::make_shared<rt::Notifier>(co_await asio::this_coro::executor);
  subscription.wake_with(wake);
  tx.wake_with(wake);
  constexpr std::size_t kBatch = 256;
  std::vector<Item> items;
  std::vector<Event> events;
  items.reserve(kBatch);
  events.reserve(kBatch);
  std::size_t sent = 0;
  bool refused = false;
  for (;;) {
    if (sent == events.size()) {
      if (refused) co_return RelayEnd::Refused;
      items.clear();
      const auto taken = subscription.take(items, kBatch);
      if (taken == rt::Take::Ended) co_return RelayEnd::StreamEnded;
      if (taken == rt::Take::Empty) {
        // A quiet market must not keep a stopped feed's connection open: while nothing arrives,
        // also watch for the receiver letting go.
        if (!tx.receiver_alive()) co_return RelayEnd::ReceiverGone;
        co_await wake->wait();
        continue;
      }
      events.clear();
      sent = 0;
      for (auto& item : items) {
        refused = refuses(item);
        if (std::optional<Event> event = map(item)) events.push_back(std::move(*event));
        if (refused) break;
      }
    }
    const auto outcome = tx.try_send_many(events, sent);
    if (outcome == rt::Push::Gone) co_return RelayEnd::ReceiverGone;
    if (outcome == rt::Push::Full) co_await wake->wait();
  }
}

}  // namespace ostrel::ibkr
