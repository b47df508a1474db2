/*
 * Checks, case by case, that take_automation_option edits an argument vector in place: it reports
 * whether the flag was there, removes each exact match after argv[0] and keeps the terminating
 * null.
 */
#include "automation_option.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::gui {
namespace {

struct Case {
  std::vector<std::string> in;
  bool found;
  std::vector<std::string> out;
};

TEST(TakeAutomationOption, RemovesOnlyTheFlagAndKeepsTheRestInOrder) {
  const std::vector<Case> cases{
      {{"ostrel"}, false, {"ostrel"}},
      {{"ostrel", "AAPL", "--port", "4002"}, false, {"ostrel", "AAPL", "--port", "4002"}},
      {{"ostrel", "--automation"}, true, {"ostrel"}},
      {{"ostrel", "AAPL", "--automation", "--host", "127.0.0.1"},
       true,
       {"ostrel", "AAPL", "--host", "127.0.0.1"}},
      {{"ostrel", "--automation", "--automation", "MSFT"}, true, {"ostrel", "MSFT"}},
      // Only the exact flag: look-alikes stay for the option parser to judge.
      {{"ostrel", "--automation=1", "--automationx"},
       false,
       {"ostrel", "--automation=1", "--automationx"}},
      // argv[0] is the program, whatever its name.
      {{"--automation", "AAPL"}, false, {"--automation", "AAPL"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage = c.in;
    // The pointers refer into storage, which therefore must not change while argv is in use.
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    EXPECT_EQ(take_automation_option(argc, argv.data()), c.found) << c.in.size();
    // Reads only up to the updated argc: with "ostrel --automation" it falls from 2 to 1, leaving
    // just the program name.
    std::vector<std::string> out(argv.begin(), argv.begin() + argc);
    EXPECT_EQ(out, c.out);
    // The null has to move down with the arguments, since argv[argc] is null by convention.
    EXPECT_EQ(argv[argc], nullptr);
  }
}

}  // namespace
}  // namespace ostrel::gui
