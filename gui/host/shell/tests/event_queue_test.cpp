#include "event_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::gui {
namespace {

std::string print(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

// Far enough apart that held-back prints are always due.
EventQueue::Clock::time_point later() {
  static EventQueue::Clock::time_point at{};
  return at += std::chrono::seconds(1);
}

std::vector<std::string> prints(int first, int last) {
  std::vector<std::string> out;
  for (int n = first; n <= last; ++n) out.push_back(print(n));
  return out;
}

TEST(EventQueue, DeliversEventsInOrderThenTheNewestDepthThenThePrintsThenWhatCameAfterThem) {
  EventQueue queue;
  queue.emit("connection-status", "1");
  queue.begin_feed(1);
  queue.emit_feed(1, "depth-update", "d1");
  queue.emit_feed(1, "trade-update", print(1));
  queue.emit("company-info", "2");
  queue.emit_feed(1, "depth-update", "d2");
  queue.emit_feed(1, "trade-update", print(2));
  queue.emit_feed(1, "tape-ended", "3");  // after the prints it followed
  queue.emit("connection-status", "4");

  Delivery delivery = queue.take(later());
  EXPECT_EQ(delivery.events, (std::vector<PageEvent>{{"connection-status", "1"},
                                                     {"company-info", "2"},
                                                     {"depth-update", "d2"}}));
  EXPECT_EQ(delivery.prints, prints(1, 2));
  EXPECT_EQ(delivery.after_prints, (std::vector<PageEvent>{{"tape-ended", "3"},
                                                           {"connection-status", "4"}}));
  EXPECT_EQ(delivery.batch(),
            R"([["connection-status",1],["company-info",2],["depth-update",d2],)"
            R"(["trade-update",{"n":1},{"n":2}],["tape-ended",3],["connection-status",4]])");
  EXPECT_TRUE(queue.take(later()).empty());

  // With no print to follow, all events are delivered before any.
  queue.emit_feed(1, "tape-ended", "5");
  delivery = queue.take(later());
  EXPECT_EQ(delivery.events, (std::vector<PageEvent>{{"tape-ended", "5"}}));
  EXPECT_TRUE(delivery.after_prints.empty());
}

TEST(EventQueue, WakesTheConsumerOnceForEverythingBeforeItsTake) {
  EventQueue queue;
  EXPECT_TRUE(queue.emit("connection-status", "1"));
  EXPECT_FALSE(queue.emit_feed(0, "depth-update", "d"));
  EXPECT_FALSE(queue.begin_feed(4));
  queue.take(later());
  EXPECT_FALSE(queue.emit_feed(3, "depth-update", "stale"));  // dropped: nothing to wake for
  EXPECT_TRUE(queue.emit_feed(4, "trade-update", print(1)));
  EXPECT_FALSE(queue.emit_feed(4, "trade-update", print(2)));
  EXPECT_TRUE(queue.take(later()).empty());  // the prints wait for company
  EXPECT_EQ(queue.take(later()).prints, prints(1, 2));
  EXPECT_TRUE(queue.take(later()).empty());
  EXPECT_TRUE(queue.begin_feed(5));
}

TEST(EventQueue, KeepsOnlyThePrintsTheTapeCouldShow) {
  EventQueue queue;
  for (int n = 1; n <= 1000; ++n) queue.emit_feed(0, "trade-update", print(n));
  queue.emit_feed(0, "depth-update", "d");
  EXPECT_EQ(queue.take(later()).prints, prints(1000 - 200, 1000));
  for (int n = 1; n <= 201; ++n) queue.emit_feed(0, "trade-update", print(n));
  queue.emit_feed(0, "depth-update", "d");
  EXPECT_EQ(queue.take(later()).prints, prints(1, 201));
}

// Prints go with whatever else is delivered, and alone once they have waited a tenth of a second
// for it; nothing is lost between.
TEST(EventQueue, PrintsRideWithTheNextDeliveryOrWaitATenthOfASecond) {
  using namespace std::chrono_literals;
  EventQueue queue;
  const EventQueue::Clock::time_point t0{1h};
  queue.emit_feed(0, "trade-update", print(1));
  EXPECT_TRUE(queue.take(t0).empty());
  EXPECT_EQ(queue.prints_due(), t0 + 100ms);
  queue.emit_feed(0, "trade-update", print(2));
  EXPECT_TRUE(queue.take(t0 + 60ms).empty());
  EXPECT_EQ(queue.prints_due(), t0 + 100ms);  // counted from the first one waiting
  queue.emit_feed(0, "depth-update", "d1");
  Delivery delivery = queue.take(t0 + 70ms);
  EXPECT_EQ(delivery.events, (std::vector<PageEvent>{{"depth-update", "d1"}}));
  EXPECT_EQ(delivery.prints, prints(1, 2));
  EXPECT_FALSE(queue.prints_due());

  for (int n = 3; n <= 40; ++n) queue.emit_feed(0, "trade-update", print(n));
  EXPECT_TRUE(queue.take(t0 + 80ms).empty());
  EXPECT_TRUE(queue.take(t0 + 179ms).empty());
  EXPECT_EQ(queue.take(t0 + 180ms).prints, prints(3, 40));
  EXPECT_FALSE(queue.prints_due());

  queue.emit_feed(0, "trade-update", print(41));
  EXPECT_TRUE(queue.take(t0 + 200ms).empty());
  queue.emit("connection-status", "1");  // any event takes them along
  delivery = queue.take(t0 + 210ms);
  EXPECT_EQ(delivery.prints, prints(41, 41));
  EXPECT_EQ(delivery.after_prints.size(), 1u);
  EXPECT_TRUE(queue.take(t0 + 400ms).empty());
  EXPECT_FALSE(queue.prints_due());
}

TEST(EventQueue, DropsWhatAnotherFeedEmits) {
  EventQueue queue;
  queue.begin_feed(1);
  queue.emit_feed(1, "depth-update", "d1");
  queue.emit_feed(1, "trade-update", print(1));
  queue.emit_feed(1, "extra-info", "before the switch");
  queue.begin_feed(2);
  queue.emit("connection-status", "connected");
  queue.emit_feed(2, "trade-update", print(2));
  queue.emit_feed(2, "depth-update", "d2");
  // A publisher of feed 1 not yet stopped: it must not push feed 2's book out of its slot.
  queue.emit_feed(1, "depth-update", "late d1");
  queue.emit_feed(1, "trade-update", print(-1));

  Delivery delivery = queue.take(later());
  EXPECT_EQ(delivery.events, (std::vector<PageEvent>{{"extra-info", "before the switch"},
                                                     {"connection-status", "connected"},
                                                     {"depth-update", "d2"}}));
  EXPECT_EQ(delivery.prints, prints(2, 2));

  // The switch holds for later turns; undelivered events of the old feed go with the next one.
  queue.emit_feed(2, "depth-update", "d3");
  queue.emit_feed(2, "trade-update", print(3));
  queue.begin_feed(3);
  queue.emit("connection-status", "disconnected");
  delivery = queue.take(later());
  EXPECT_EQ(delivery.events, (std::vector<PageEvent>{{"connection-status", "disconnected"}}));
  EXPECT_TRUE(delivery.prints.empty());
  queue.emit_feed(3, "depth-update", "d4");
  EXPECT_EQ(queue.take(later()).events, (std::vector<PageEvent>{{"depth-update", "d4"}}));
}

// A gateway repeating a state (a notice storm flipping the status) cannot push another state out:
// the newest of each name since the last switch is kept, in the order of their last change.
TEST(EventQueue, ANewerStateReplacesTheOlderOfItsName) {
  EventQueue queue;
  queue.emit("connection-status", "before");
  queue.begin_feed(1);
  queue.emit_feed(1, "venue-coverage", "coverage");
  for (int n = 1; n <= 5000; ++n) {
    queue.emit("connection-status", n % 2 ? "offline" : "connected");
    queue.emit("company-info", std::to_string(n));
  }
  queue.emit_feed(1, "depth-update", "d1");
  EXPECT_EQ(queue.take(later()).events,
            (std::vector<PageEvent>{{"connection-status", "before"},
                                    {"venue-coverage", "coverage"},
                                    {"connection-status", "connected"},
                                    {"company-info", "5000"},
                                    {"depth-update", "d1"}}));
}

TEST(EventQueue, AFullFifoDropsItsOldestEventsButNotAFeedSwitch) {
  EventQueue queue;
  for (int n = 1; n <= 100; ++n) {
    queue.begin_feed(static_cast<std::uint64_t>(n));
    queue.emit("connection-status", std::to_string(n));
  }
  queue.emit_feed(100, "depth-update", "d100");

  // 200 entries, the newest 64 kept: the switches and statuses of feeds 69 to 100.
  const Delivery delivery = queue.take(later());
  ASSERT_EQ(delivery.events.size(), EventQueue::kOrderedCapacity / 2 + 1);
  EXPECT_EQ(delivery.events.front().payload_json, "69");
  EXPECT_EQ(delivery.events[31].payload_json, "100");
  EXPECT_EQ(delivery.events.back(), (PageEvent{"depth-update", "d100"}));
}

// A thread emitting faster than the consumer takes: every turn is bounded, nothing comes out of
// order and the newest of everything arrives.
TEST(EventQueue, StaysBoundedAndInOrderUnderAFastProducer) {
  EventQueue queue;
  constexpr int kPrints = 30000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    queue.begin_feed(1);
    for (int n = 1; n <= kPrints; ++n) {
      queue.emit_feed(1, "trade-update", print(n));
      if (n % 10 == 0) queue.emit_feed(1, "depth-update", std::to_string(n));
      if (n % 1000 == 0) queue.emit("connection-status", std::to_string(n));
    }
    done = true;
  });
  int last_print = 0;
  int last_depth = 0;
  int last_status = 0;
  bool order_kept = true;
  std::size_t most_prints = 0;
  std::size_t most_events = 0;
  for (bool finished = false; !finished;) {
    finished = done.load();
    const Delivery delivery = queue.take(later());
    most_prints = std::max(most_prints, delivery.prints.size());
    most_events =
        std::max(most_events, delivery.events.size() + delivery.after_prints.size());
    for (const auto& p : delivery.prints) {
      const int n = std::stoi(p.substr(5));
      order_kept = order_kept && n > last_print;
      last_print = n;
    }
    for (const auto* events : {&delivery.events, &delivery.after_prints}) {
      for (const auto& e : *events) {
        int& last = e.event == "depth-update" ? last_depth : last_status;
        const int n = std::stoi(e.payload_json);
        order_kept = order_kept && n > last;
        last = n;
      }
    }
  }
  producer.join();
  EXPECT_TRUE(order_kept);
  EXPECT_LE(most_prints, EventQueue::kPrintsKept);
  EXPECT_LE(most_events, EventQueue::kOrderedCapacity + 1);
  EXPECT_EQ(last_print, kPrints);
  EXPECT_EQ(last_depth, kPrints);
  EXPECT_EQ(last_status, kPrints);
}

}  // namespace
}  // namespace ostrel::gui
