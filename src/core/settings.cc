/*
 * Builds the User-Agent text and scales nominal minutes by the build's SecondsPerMinute.
 */
#include "core/settings.h"

namespace ombrelyte {

std::string UserAgent() { return "DynDnsClient-Linux/" + std::string(Version); }

std::chrono::seconds scaledMinutes(std::int64_t minutes) {
  return std::chrono::seconds(minutes * SecondsPerMinute);
}

}  // namespace ombrelyte
