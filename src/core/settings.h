#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Values fixed when the program is built. Each executable links exactly one definition of
// them, so a test copy of the program can point at local servers without recompiling the
// rest.
namespace ombrelyte {

extern const std::string_view Version;
extern const std::string_view UpdateServiceBaseURL;
extern const std::string_view DownloadSiteBaseURL;
extern const std::string_view InstallSourceFile;
// For test builds only: how many seconds one minute of a daemon wait lasts.
extern const int SecondsPerMinute;

// "DynDnsClient-Linux/" followed by Version; sent as User-Agent on every request.
std::string UserAgent();

// Minutes of a daemon or self-update wait as the real duration to wait, honouring
// SecondsPerMinute. Log texts keep the nominal minutes.
std::chrono::seconds scaledMinutes(std::int64_t minutes);

}  // namespace ombrelyte
