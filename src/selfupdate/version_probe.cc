#include "selfupdate/version_probe.h"

#include "base/process.h"
#include "selfupdate/package_manager.h"

namespace ombrelyte::selfupdate {
namespace {

// More than any version text; a program that says more is no version answer anyway.
constexpr std::size_t kVersionOutputLimit = 4096;

}  // namespace

Status checkReportedVersion(const Context& ctx, const std::string& executable,
                            const std::string& version, int heldFd,
                            std::chrono::milliseconds limit) {
  const auto result = runProcess(ProcessSpec{
      .program = executable,
      .args = {"version"},
      .environment = selfUpdateEnvironment(),
      .limit = limit,
      .standardError = ProcessSpec::StandardError::kDiscarded,
      .outputLimit = kVersionOutputLimit,
      .heldFd = heldFd,
      .context = ctx,
      // A candidate orphaned by a SIGKILL of the daemon would run on without its limit and
      // keep the temporary file's lock, so no later start could remove it. The signal comes
      // when the thread that started the candidate ends: that is the self-update worker, which
      // waits here for the candidate's end (it is killed on a cancel, never left running), so
      // in a normal run it never fires early.
      .dieWithParent = true,
  });
  if (!result)
    return fail("ombrelyte-client aus dem Tarball nicht startbar: " + result.error().message);
  if (result->end != ProcessResult::End::kExited || result->code != 0) {
    return fail("ombrelyte-client aus dem Tarball (version): " + describeEnd(*result, limit));
  }
  if (result->output != version + "\n") {
    std::string said = result->output;
    if (said.ends_with('\n')) said.pop_back();
    return fail("ombrelyte-client aus dem Tarball meldet Version \"" + said + "\" statt \"" +
                version + "\"");
  }
  return {};
}

}  // namespace ombrelyte::selfupdate
