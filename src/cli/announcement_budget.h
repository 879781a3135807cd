#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace ombrelyte::cli {

// How many cycles gateway announcements may bring forward within a sliding window. Anyone on
// the LAN can send an announcement; the budget bounds what that can cost (a few requests to the
// echo endpoints), since an announcement never decides what is pushed.
//
// Contract: allows(now) holds while fewer than `cycles` spends lie within the window before
// `now` (a spend exactly one window ago no longer counts). Times never go backwards.
class AnnouncementBudget {
 public:
  using Time = std::chrono::steady_clock::time_point;

  AnnouncementBudget(std::size_t cycles, std::chrono::seconds window)
      : cycles_(cycles), window_(window) {}

  bool allows(Time now);
  // Counts one cycle that an announcement brought forward at `now`.
  void spend(Time now);

 private:
  void forgetBefore(Time now);

  std::size_t cycles_;
  std::chrono::seconds window_;
  std::deque<Time> spent_;
};

}  // namespace ombrelyte::cli
