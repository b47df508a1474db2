#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "simgw/client_requests.hpp"
#include "simgw/depth_model.hpp"
#include "simgw/feed_session.hpp"
#include "simgw/junk.hpp"
#include "simgw/row_faults.hpp"
#include "simgw/subscriptions.hpp"

namespace ostrel::simgw {

struct DepthStream : StreamState {
  DepthStream(const asio::any_io_executor& ex, MktDepthRequest req, DepthModel model,
              std::uint64_t junk_seed)
      : StreamState(ex), request(std::move(req)), model(std::move(model)), junk(junk_seed) {}

  MktDepthRequest request;
  DepthModel model;
  Junk junk;
  std::uint64_t sent = 0;
  std::uint64_t since_reset = 0;
};

// A session's depth subscriptions: the opening book, then rows at --rate (or a --burst), and the
// switches that spoil rows on the way out.
class DepthFeed {
 public:
  explicit DepthFeed(FeedSession& session);

  // reqMktDepth: a refusal, or a stream; true when a stream started.
  bool subscribe(MktDepthRequest r);
  void cancel(const CancelMktDepth& r);
  // The link is back with its data: streams resume at once.
  void resume() { streams_.wake(); }
  // Stops every stream; returns how many there were.
  std::size_t drop_all() { return streams_.clear(); }
  // At the session's end: the rows sent so far are counted, every stream stops.
  void close();

  // The best bid and ask of a stream of `symbol` with both sides, for the prints to fall near.
  std::optional<std::pair<std::int64_t, std::int64_t>> quote(std::string_view symbol) const;
  // The first stream's request id, 0 without one.
  int first_req_id() const { return streams_.empty() ? 0 : streams_.begin()->first; }

 private:
  asio::awaitable<void> run(std::shared_ptr<DepthStream> stream);
  asio::awaitable<void> take_best_asks(std::shared_ptr<DepthStream> stream);
  std::string depth_notice_text() const;
  bool alive(const DepthStream& s) const { return s.active && session_.sending(); }
  void append_row(DepthStream& s, const DepthRow& row);
  void after_row(const DepthStream& s);
  bool emit(DepthStream& s, const DepthRow& row);
  void publish();

  FeedSession& session_;
  const Options& opts_;
  std::string& out_;
  RowFaults faults_;
  Subscriptions<DepthStream> streams_;
  std::uint64_t rows_ = 0;  // over every stream, as the row faults count them
  std::uint64_t uncounted_rows_ = 0;
  std::uint64_t junk_rows_ = 0;
};

}  // namespace ostrel::simgw
