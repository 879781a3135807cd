#include "core/settings.h"
#include "build_settings.h"

namespace ombrelyte {

const std::string_view Version = OMBRELYTE_SETTING_VERSION;
const std::string_view UpdateServiceBaseURL = OMBRELYTE_SETTING_UPDATE_SERVICE_URL;
const std::string_view DownloadSiteBaseURL = OMBRELYTE_SETTING_DOWNLOAD_SITE_URL;
const std::string_view InstallSourceFile = OMBRELYTE_SETTING_INSTALL_SOURCE_FILE;
const int SecondsPerMinute = OMBRELYTE_SETTING_SECONDS_PER_MINUTE;

}  // namespace ombrelyte
