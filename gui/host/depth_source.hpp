#pragma once

#include "ibkr/depth.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::ibkr {
class Client;
}

namespace ostrel::gui {

// The depth request a running feed reads, which it can make again on its own connection with
// another row count. It holds the connection only while it asks: the request's relay task keeps
// it open, as it does for a feed that never asks again. Made from a bare channel, it cannot ask.
class DepthSource {
 public:
  DepthSource(rt::Receiver<ibkr::DepthEvent> events) : events_(std::move(events)) {}  // NOLINT
  DepthSource(std::weak_ptr<ibkr::Client> client, std::string symbol, ibkr::DepthRequest request)
      : client_(std::move(client)),
        symbol_(std::move(symbol)),
        events_(std::move(request.events)),
        task_(std::move(request.task)) {}

  rt::Receiver<ibkr::DepthEvent>& events() { return events_; }
  bool can_request() const { return !client_.expired(); }

  // Lets go of the request in place, waits until it is cancelled at the gateway, then asks for
  // `rows`: two requests never run at once. False, with the old request kept, when the
  // connection is gone (its end then reaches the publisher as usual).
  asio::awaitable<bool> request(std::int32_t rows);

 private:
  std::weak_ptr<ibkr::Client> client_;
  std::string symbol_;
  rt::Receiver<ibkr::DepthEvent> events_;
  rt::TaskHandle task_;
};

}  // namespace ostrel::gui
