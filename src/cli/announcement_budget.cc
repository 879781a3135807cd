/*
 * Holds the spend times oldest first, dropping those a full window old from the front before
 * counting or adding.
 */
#include "cli/announcement_budget.h"

namespace ombrelyte::cli {

void AnnouncementBudget::forgetBefore(Time now) {
  while (!spent_.empty() && now - spent_.front() >= window_) spent_.pop_front();
}

bool AnnouncementBudget::allows(Time now) {
  forgetBefore(now);
  return spent_.size() < cycles_;
}

void AnnouncementBudget::spend(Time now) {
  forgetBefore(now);
  spent_.push_back(now);
}

}  // namespace ombrelyte::cli
