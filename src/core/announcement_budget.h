#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "base/clock.h"

namespace ombrelyte {

// How many cycles gateway announcements may bring forward within a sliding window. Anyone on
// the LAN can send an announcement; the budget bounds what that can cost (a few requests to the
// echo endpoints), since an announcement never decides what is pushed.
//
// Contract: allows(now) holds while fewer than `cycles` spends lie within the window before
// `now` (a spend exactly one window ago no longer counts). Times never go backwards.
class AnnouncementBudget {
 public:
  AnnouncementBudget(std::size_t cycles, std::chrono::seconds window)
      : cycles_(cycles), window_(window) {}

  bool allows(SteadyTime now);
  // Counts one cycle that an announcement brought forward at `now`.
  void spend(SteadyTime now);

 private:
  void forgetBefore(SteadyTime now);

  std::size_t cycles_;
  std::chrono::seconds window_;
  std::deque<SteadyTime> spent_;
};

}  // namespace ombrelyte
