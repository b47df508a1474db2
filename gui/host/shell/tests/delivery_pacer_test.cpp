#include "delivery_pacer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;
using Do = DeliveryPacer::Step::Do;
using Clock = DeliveryPacer::Clock;

constexpr auto kFrame = DeliveryPacer::kFrame;

// One thing the window reports, at a time in milliseconds, and the step it is told to take.
struct Event {
  enum Kind { Wake, Sent, Empty, Dropped, Finished, TimerFired } kind;
  Clock::duration at;
  DeliveryPacer::Step expected{};
  Clock::duration prints_due_at = -1ms;  // Empty: when the held prints are due, if any
};

void play(const std::string& name, const std::vector<Event>& events) {
  DeliveryPacer pacer;
  const Clock::time_point t0{};
  int i = 0;
  for (const auto& e : events) {
    DeliveryPacer::Step got{};
    switch (e.kind) {
      case Event::Wake:
        got = pacer.wake(t0 + e.at);
        break;
      case Event::Sent:
        got = pacer.taken(t0 + e.at, true, std::nullopt);
        break;
      case Event::Empty:
        got = pacer.taken(t0 + e.at, false,
                          e.prints_due_at >= 0ms ? std::optional(t0 + e.prints_due_at)
                                                 : std::nullopt);
        break;
      case Event::Dropped:  // taken, but the view showed no page of ours
        got = pacer.taken(t0 + e.at, false, std::nullopt);
        break;
      case Event::Finished:
        pacer.finished();
        break;
      case Event::TimerFired:
        pacer.timer_fired();
        break;
    }
    EXPECT_EQ(got, e.expected) << name << ", step " << i << ": told " << static_cast<int>(got.what)
                               << " wait " << got.wait.count() << " cancel " << got.cancel_timer;
    ++i;
  }
}

const DeliveryPacer::Step kNothing{};
const DeliveryPacer::Step kTake{Do::Take, {}, false};
DeliveryPacer::Step arm(Clock::duration wait, bool cancel = false) {
  return {Do::Arm, wait, cancel};
}

TEST(DeliveryPacer, PacesDeliveriesToTheFramesAndThePage) {
  play("one at a time", {
      {Event::Wake, 0ms, kTake},
      {Event::Sent, 0ms},
      {Event::Wake, 20ms, kNothing},  // the page still runs it
      {Event::Wake, 30ms, kNothing},
      {Event::Finished, 40ms},
      {Event::Wake, 40ms, kTake},  // a frame has passed since it went
  });
  play("at most one a frame", {
      {Event::Wake, 0ms, kTake},
      {Event::Sent, 0ms},
      {Event::Finished, 5ms},
      {Event::Wake, 5ms, arm(kFrame - 5ms)},
      {Event::Wake, 8ms, kNothing},  // the frame's timer comes back for it
      {Event::TimerFired, kFrame},
      {Event::Wake, kFrame, kTake},
  });
  play("held prints wait for their time, anything new goes first", {
      {Event::Wake, 0ms, kTake},
      {Event::Empty, 0ms, arm(80ms), 80ms},
      {Event::Wake, 10ms, {Do::Take, {}, true}},  // the prints' timer is removed
      {Event::Sent, 10ms},
      {Event::Finished, 12ms},
      {Event::Wake, 12ms, arm(kFrame - 2ms)},
  });
  play("prints already due are asked for at once", {
      {Event::Wake, 100ms, kTake},
      {Event::Empty, 100ms, arm(0ms), 90ms},
      {Event::TimerFired, 100ms},
      {Event::Wake, 100ms, kTake},
  });
  play("nothing to deliver, nothing held", {
      {Event::Wake, 0ms, kTake},
      {Event::Empty, 0ms, kNothing},
      {Event::Wake, 1ms, kTake},
      {Event::Dropped, 1ms, kNothing},  // nothing went: no frame to wait for
      {Event::Wake, 2ms, kTake},
  });
  play("a new document frees a delivery it will never finish", {
      {Event::Wake, 0ms, kTake},
      {Event::Sent, 0ms},
      {Event::Wake, 100ms, kNothing},
      {Event::Finished, 100ms},
      {Event::Wake, 100ms, kTake},
  });
}

}  // namespace
}  // namespace ostrel::gui
