/*
 * Keeps spend times oldest first and drops expired ones from the front before each count or
 * addition, which bounds the queue's age.
 */
#include "core/announcement_budget.h"

namespace ombrelyte {

void AnnouncementBudget::forgetBefore(SteadyTime now) {
  while (!spent_.empty() && now - spent_.front() >= window_) spent_.pop_front();
}

bool AnnouncementBudget::allows(SteadyTime now) {
  forgetBefore(now);
  return spent_.size() < cycles_;
}

void AnnouncementBudget::spend(SteadyTime now) {
  forgetBefore(now);
  spent_.push_back(now);
}

}  // namespace ombrelyte
