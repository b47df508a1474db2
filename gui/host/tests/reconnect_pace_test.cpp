#include "reconnect_pace.hpp"

#include <gtest/gtest.h>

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
