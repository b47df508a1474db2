#pragma once

#include "book/print_side.hpp"
#include "page_protocol.hpp"
#include "payloads.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>

namespace ostrel::gui {

// The tape of the symbol on screen, as the page draws it, with who started each print and the
// running volume of each side: a page that loads late, or again after its process crashed, shows
// what was there. It outlives a reconnect to the same symbol, so the tape and its volume delta go
// on agreeing; a connect of the user's starts it afresh.
class TapeMemory {
 public:
  // As many prints as the tape shows.
  static constexpr std::size_t kRows = page_protocol::kTapeRows;

  // Judges the print against the quote in effect, counts its volume, numbers it and keeps it.
  const TradePayload& add(ibkr::TradeUpdate trade, std::optional<double> best_bid,
                          std::optional<double> best_ask);

  // Oldest first.
  const std::deque<TradePayload>& prints() const { return prints_; }

 private:
  book::PrintClassifier classifier_;
  book::SideVolumes volumes_;
  std::uint64_t seq_ = 0;
  std::deque<TradePayload> prints_;
};

}  // namespace ostrel::gui
