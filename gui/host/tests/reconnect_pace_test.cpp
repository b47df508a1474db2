#include "reconnect_pace.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;

// Each row: how long the feed stayed up, the delay its cause asked for, the delay given.
struct Loss {
  std::chrono::seconds up_for;
  std::chrono::seconds wanted;
  std::chrono::seconds delay;
};

TEST(ReconnectPace, ShortLivedFeedsDoNotResetTheBackoff) {
  struct Case {
    const char* name;
    std::vector<Loss> losses;
  };
  const Case cases[] = {
      // A gateway dropping every connection a second after it is made.
      {"flapping", {{1s, 1s, 1s}, {1s, 1s, 2s}, {1s, 1s, 4s}, {1s, 1s, 8s}, {1s, 1s, 16s},
                    {1s, 1s, 30s}, {1s, 1s, 30s}}},
      // 1101 after every subscription asks for no wait at all.
      {"restored, data lost", {{1s, 0s, 0s}, {1s, 0s, 1s}, {1s, 0s, 2s}, {1s, 0s, 4s}}},
      // A feed that stayed up long enough starts over.
      {"steady in between", {{1s, 1s, 1s}, {1s, 1s, 2s}, {30s, 1s, 1s}, {29s, 1s, 2s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconnectPace pace;
    ReconnectPace::Clock::time_point now{};
    for (const auto& loss : c.losses) {
      pace.up(now);
      now += loss.up_for;
      EXPECT_EQ(pace.lost(now, loss.wanted), loss.delay) << "after " << loss.up_for.count() << " s";
      now += loss.delay;
    }
  }
}

// A reconnect whose try failed waits twice as long before the next, from the first second on,
// up to the cap.
TEST(ReconnectPace, EachFailedTryWaitsTwiceAsLongUpToTheCap) {
  const std::pair<std::chrono::seconds, std::chrono::seconds> cases[] = {
      {0s, 1s}, {1s, 2s}, {2s, 4s}, {8s, 16s}, {16s, 30s}, {30s, 30s}};
  for (const auto& [waited, next] : cases) {
    EXPECT_EQ(ReconnectPace::after(waited), next) << "after " << waited.count() << " s";
  }
}

TEST(ReconnectPace, TheUsersActionStartsOver) {
  ReconnectPace pace;
  ReconnectPace::Clock::time_point now{};
  for (int i = 0; i < 4; ++i) {
    pace.up(now);
    pace.lost(now + 1s, 1s);
  }
  pace.reset();
  pace.up(now);
  EXPECT_EQ(pace.lost(now + 1s, 1s), 1s);
}

}  // namespace
}  // namespace ostrel::gui
