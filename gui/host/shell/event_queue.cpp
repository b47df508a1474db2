/*
 * Host threads push under the mutex into three stores: the ordered FIFO, a single depth slot and
 * the prints. take() empties them under the same mutex but filters and merges after releasing it,
 * so producers do not wait for that work. Prints are numbered as they come and ordered items note
 * the count so far, which lets take() put events and prints back in sequence.
 */
#include "event_queue.hpp"

#include <iterator>
#include <utility>

#include "bridge_script.hpp"

namespace ostrel::gui {

std::string Delivery::batch() const {
  DeliveryBatch batch;
  for (const auto& e : events) batch.add(e.event, e.payload_json);
  batch.add(EventQueue::kPrintEvent, prints);
  for (const auto& e : after_prints) batch.add(e.event, e.payload_json);
  return std::move(batch).finish();
}

// True only for the first push since take() cleared the flag, so a burst causes one wake-up.
bool EventQueue::wake() { return !std::exchange(woken_, true); }

void EventQueue::push_ordered(Ordered item) {
  item.prints_before = prints_emitted_;
  // Every ordered event is the whole of a state (status, company, coverage): a newer one
  // replaces the older of its name since the last feed switch, so a gateway repeating one can
  // never push another out.
  if (item.kind != Kind::FeedSwitch) {
    // The search runs backwards and stops at the newest switch. Erasing before the capacity check
    // means a replacement in a full FIFO pushes nothing out, and the new state takes its place at
    // the back.
    for (auto it = ordered_.rbegin(); it != ordered_.rend() && it->kind != Kind::FeedSwitch;
         ++it) {
      if (it->event == item.event) {
        ordered_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (ordered_.size() == kOrderedCapacity) {
    if (ordered_.front().kind == Kind::FeedSwitch) lost_switch_ = ordered_.front().feed;
    ordered_.pop_front();
  }
  ordered_.push_back(std::move(item));
}

bool EventQueue::emit(std::string event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  push_ordered({Kind::Event, 0, std::move(event), std::move(payload_json)});
  return wake();
}

bool EventQueue::begin_feed(std::uint64_t feed) {
  std::lock_guard lock(mutex_);
  newest_feed_ = feed;
  push_ordered({Kind::FeedSwitch, feed, {}, {}});
  return wake();
}

bool EventQueue::emit_feed(std::uint64_t feed, std::string event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  // A feed already replaced is refused without waking the consumer.
  if (feed != newest_feed_) return false;
  if (event == kDepthEvent) {
    depth_ = FeedText{feed, std::move(payload_json)};
  } else if (event == kPrintEvent) {
    if (prints_.size() == kPrintsKept) prints_.pop_front();
    // The number counts prints dropped from the front too, so it stays comparable with
    // prints_before.
    prints_.push_back({feed, std::move(payload_json), prints_emitted_++});
  } else {
    push_ordered({Kind::FeedEvent, feed, std::move(event), std::move(payload_json)});
  }
  return wake();
}

Delivery EventQueue::take(Clock::time_point now) {
  std::deque<Ordered> ordered;
  std::optional<std::uint64_t> lost_switch;
  std::optional<FeedText> depth;
  std::deque<FeedText> prints;
  {
    std::lock_guard lock(mutex_);
    ordered.swap(ordered_);
    lost_switch = std::exchange(lost_switch_, std::nullopt);
    depth = std::exchange(depth_, std::nullopt);
    if (!prints_.empty()) {
      // The hold runs from the take that first finds prints alone: found at 0 ms, they go at 100
      // ms, or at 40 ms if an event is taken then.
      if (!prints_since_) prints_since_ = now;
      const bool rides = !ordered.empty() || lost_switch || depth;
      if (rides || now - *prints_since_ >= kPrintHold) {
        prints.swap(prints_);
        prints_since_.reset();
      }
    }
    prints_due_.reset();
    if (prints_since_) prints_due_ = *prints_since_ + kPrintHold;
    // Cleared under the lock that emptied the stores, so a push right after it wakes the consumer
    // again.
    woken_ = false;
  }
  Delivery delivery;
  if (lost_switch) current_feed_ = *lost_switch;
  std::vector<std::pair<std::uint64_t, PageEvent>> events;
  for (auto& item : ordered) {
    if (item.kind == Kind::FeedSwitch) {
      current_feed_ = item.feed;
    } else if (item.kind == Kind::Event || item.feed == current_feed_) {
      events.push_back({item.prints_before, {std::move(item.event), std::move(item.payload_json)}});
    }
  }
  // Only the current feed's prints are kept, all of them emitted after its switch.
  std::uint64_t prints_end = 0;
  for (auto& print : prints) {
    if (print.feed != current_feed_) continue;
    delivery.prints.push_back(std::move(print.payload_json));
    prints_end = print.number + 1;
  }
  for (auto& [prints_before, event] : events) {
    // If the last print kept is number 4, prints_end is 5: an event with prints_before 5 follows
    // the prints, one with 4 goes ahead of them.
    auto& into = !delivery.prints.empty() && prints_before >= prints_end ? delivery.after_prints
                                                                       : delivery.events;
    into.push_back(std::move(event));
  }
  if (depth && depth->feed == current_feed_) {
    delivery.events.push_back({std::string(kDepthEvent), std::move(depth->payload_json)});
  }
  return delivery;
}

}  // namespace ostrel::gui
