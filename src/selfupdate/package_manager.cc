#include "selfupdate/package_manager.h"

#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace ombrelyte::selfupdate {

std::vector<std::string> selfUpdateEnvironment() {
  return environmentWith({{"OMBRELYTE_SELF_UPDATE", "1"}, {"DEBIAN_FRONTEND", "noninteractive"}});
}

namespace {

// The first kPackageManagerOutputLimit bytes the installer wrote; what cannot be read is missing
// from the failure text, not a failure of its own.
std::string readOutput(int fd) {
  std::string output(kPackageManagerOutputLimit, '\0');
  std::size_t got = 0;
  while (got < output.size()) {
    const ssize_t n =
        ::pread(fd, output.data() + got, output.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  output.resize(got);
  return output;
}

}  // namespace

Status runPackageManager(const Context& ctx, const std::string& program,
                         const std::vector<std::string>& args, int outputFd,
                         std::chrono::milliseconds limit, const ProcessRunner& run) {
  const ProcessSpec spec{
      .program = program,
      .args = args,
      .environment = selfUpdateEnvironment(),
      .limit = limit,
      .outputFd = outputFd,
      .context = ctx,
      .onCancel = ProcessSpec::OnCancel::kLeaveRunning,
  };
  const auto result = run(spec);
  if (!result) return fail(program + ": nicht startbar: " + result.error().message + " — ");
  if (result->end == ProcessResult::End::kExited && result->code == 0) return {};
  // Its output goes on into the file; nobody is left to read it.
  if (result->end == ProcessResult::End::kCancelled) {
    return fail(program + ": läuft nach dem Ende des Daemons weiter");
  }
  return fail(program + ": " + describeEnd(*result, limit) + " — " +
              std::string(trimSpace(readOutput(outputFd))));
}

}  // namespace ombrelyte::selfupdate
