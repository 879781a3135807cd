/*
 * Drives the budget of announcement cycles through scripted times and checks its answer at each
 * step. Times are offsets added to a fixed start, so an hour passes without waiting. Steps within
 * a case build on the spends before them.
 */
#include "core/announcement_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrelyte {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

struct Step {
  // Seconds since the start.
  int at;
  // Whether a cycle is spent there (only when the budget allows it).
  bool spend;
  // What allows() must answer at that moment, before the step's own spend.
  bool allowed;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(AnnouncementBudgetTest, AllowsAtMostSixCyclesInAnySlidingHour) {
  // A spend at second 0 still counts at 3599 and is gone at 3600. Its place is then taken again,
  // so 3601 is refused until the spend of second 10 expires at 3610.
  const Case cases[] = {
      {"six at once, then none",
       {{0, true, true},
        {0, true, true},
        {1, true, true},
        {2, true, true},
        {3, true, true},
        {4, true, true},
        {5, false, false},
        {3599, false, false}}},
      {"the first spend frees its place exactly an hour later",
       {{0, true, true},
        {10, true, true},
        {20, true, true},
        {30, true, true},
        {40, true, true},
        {50, true, true},
        {3599, false, false},
        {3600, true, true},
        {3601, false, false},
        {3610, true, true}}},
      {"asking spends nothing",
       {{0, false, true},
        {1, false, true},
        {2, false, true},
        {3, false, true},
        {4, false, true},
        {5, false, true},
        {6, false, true},
        {7, true, true}}},
      {"one a quarter of an hour never runs out",
       {{0, true, true},
        {900, true, true},
        {1800, true, true},
        {2700, true, true},
        {3600, true, true},
        {4500, true, true},
        {5400, true, true},
        {6300, true, true},
        {7200, true, true}}},
  };
  for (const auto& c : cases) {
    AnnouncementBudget budget(6, minutes(60));
    const SteadyTime start{};
    for (const auto& step : c.steps) {
      const SteadyTime now = start + seconds(step.at);
      // A wrong answer ends the test, as the later steps would start from a different history.
      ASSERT_EQ(budget.allows(now), step.allowed) << c.name << " at " << step.at << " s";
      if (step.spend) budget.spend(now);
    }
  }
}

}  // namespace
}  // namespace ombrelyte
