/*
 * Runs a package manager through the given process runner and turns every outcome but exit status
 * 0 into an error text that names the program, how it ended and what it printed.
 */
#include "selfupdate/installer.h"

#include <string.h>

#include "base/duration.h"
#include "base/text.h"

namespace ombrelyte::selfupdate {

std::string describeEnd(const ProcessResult& result, std::chrono::milliseconds limit) {
  switch (result.end) {
    case ProcessResult::End::kExited:
      return "Exit-Status " + std::to_string(result.code);
    case ProcessResult::End::kSignalled:
      return "durch Signal " + std::to_string(result.code) + " (" + ::strsignal(result.code) +
             ") beendet";
    case ProcessResult::End::kTimedOut:
      break;
  }
  // The cast drops fractions of a second, so a limit of 1500 ms is named as one second.
  return "Zeitlimit von " + durationText(std::chrono::duration_cast<std::chrono::seconds>(limit)) +
         " überschritten, abgebrochen";
}

std::vector<std::string> installerEnvironment() {
  // The noninteractive front end keeps debconf from asking questions during the installation.
  return environmentWith({{"OMBRELYTE_SELF_UPDATE", "1"}, {"DEBIAN_FRONTEND", "noninteractive"}});
}

Status runInstaller(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit, const ProcessRunner& run) {
  const ProcessSpec spec{
      .program = program,
      .args = args,
      .environment = installerEnvironment(),
      .limit = limit,
      .standardError = ProcessSpec::StandardError::kMerged,
      .outputLimit = kInstallerOutputLimit,
  };
  const auto result = run(spec);
  // Nothing ran, so no output follows the dash.
  if (!result) return fail(program + ": nicht startbar: " + result.error().text() + " — ");
  // Both parts are needed: code also carries the signal number, so it means an exit status only
  // together with kExited.
  if (result->end == ProcessResult::End::kExited && result->code == 0) return {};
  // Standard error is merged into the output, so the installer's own complaints appear in this
  // text.
  return fail(program + ": " + describeEnd(*result, limit) + " — " +
              std::string(trimSpace(result->output)));
}

}  // namespace ombrelyte::selfupdate
