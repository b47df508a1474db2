#include "depth_source.hpp"

#include "ibkr/client.hpp"

namespace ostrel::gui {

namespace {

// Dropped, the receiver ends the relay, whose subscription then cancels the request. Outside the
// coroutine: g++ 12 mishandles a local's scope ending there.
void drop(rt::Receiver<ibkr::DepthEvent>& events) { auto gone = std::move(events); }

}  // namespace

asio::awaitable<bool> DepthSource::request(std::int32_t rows) {
  std::shared_ptr<ibkr::Client> client = client_.lock();
  if (!client) co_return false;
  drop(events_);
  co_await task_.join();
  auto next = ibkr::request_depth(std::move(client), symbol_, rows);
  events_ = std::move(next.events);
  task_ = std::move(next.task);
  co_return true;
}

}  // namespace ostrel::gui
