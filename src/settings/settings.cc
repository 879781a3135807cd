/*
 * Turns the build-time macros into the one kBuildSettings object that an executable links; the
 * designated initializers have to follow the order in which BuildSettings declares its fields.
 */
#include "settings/settings.h"

#include "build_settings.h"

namespace ombrelyte {

const BuildSettings kBuildSettings{
    .version = OMBRELYTE_SETTING_VERSION,
    .updateServiceBaseUrl = OMBRELYTE_SETTING_UPDATE_SERVICE_URL,
    .downloadSiteBaseUrl = OMBRELYTE_SETTING_DOWNLOAD_SITE_URL,
    .installSourceFile = OMBRELYTE_SETTING_INSTALL_SOURCE_FILE,
    .secondsPerMinute = OMBRELYTE_SETTING_SECONDS_PER_MINUTE,
    .resolvConf = OMBRELYTE_SETTING_RESOLV_CONF,
    .updatePublicKeys = OMBRELYTE_SETTING_UPDATE_PUBLIC_KEYS,
};

}  // namespace ombrelyte
