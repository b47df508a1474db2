/*
 * Turns trades into numbered tape rows, each stamped with the running volumes.
 */
#include "tape_memory.hpp"

namespace ostrel::gui {

const TradePayload& TapeMemory::add(ibkr::TradeUpdate trade, std::optional<double> best_bid,
                                    std::optional<double> best_ask) {
  // The dropped print still counts in volumes_ and seq_.
  if (prints_.size() == kRows) prints_.pop_front();
  TradePayload& p = prints_.emplace_back();
  p.side = classifier_.classify(trade.price, best_bid, best_ask);
  volumes_.add(p.side, trade.size);
  p.volumes = volumes_;
  p.seq = ++seq_;
  // Moved last: price and size are read above.
  p.trade = std::move(trade);
  return p;
}

}  // namespace ostrel::gui
