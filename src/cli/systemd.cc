/*
 * Asks systemctl about units and reduces its output to short answers. The queries take the runner
 * as a parameter, so they work the same with runSystemctl or a substitute, and unitLoadState and
 * serviceIsKnown build on systemctlQuery.
 */
#include "cli/systemd.h"

#include "base/process.h"
#include "base/text.h"

namespace ombrelyte::cli {

std::optional<std::string> runSystemctl(const std::vector<std::string>& args) {
  const ProcessSpec spec{
      .program = "systemctl",
      .args = args,
      .environment = environmentWith({}),
      .limit = kSystemctlTimeout,
      .standardError = ProcessSpec::StandardError::kDiscarded,
      .outputLimit = kSystemctlOutputLimit,
  };
  // A run that timed out is dropped below along with any partial output, which could be mistaken
  // for a full answer.
  auto result = runProcess(spec);
  // The exit status is no failure: is-active and is-enabled answer a stopped or disabled unit
  // with a non-zero one.
  if (!result || result->end == ProcessResult::End::kTimedOut) return std::nullopt;
  return std::move(result->output);
}

QueryAnswer systemctlQuery(const std::vector<std::string>& args, const SystemctlRunner& run) {
  const std::optional<std::string> output = run(args);
  if (!output) return {};
  std::string text(trimSpace(*output));
  // Blank output is treated like a failed run, so callers need to test only ok.
  const bool ok = !text.empty();
  return {std::move(text), ok};
}

QueryAnswer unitLoadState(const SystemctlRunner& run, std::string_view unit) {
  QueryAnswer answer =
      systemctlQuery({"show", "-p", "LoadState", "--value", std::string(unit)}, run);
  if (!answer.ok) return {};
  constexpr std::string_view kProperty = "LoadState=";
  if (answer.text.starts_with(kProperty)) answer.text.erase(0, kProperty.size());
  return answer;
}

bool serviceIsKnown(const SystemctlRunner& run, std::string_view unit) {
  const QueryAnswer state = unitLoadState(run, unit);
  // "not-found" and a missing answer both give false.
  return state.ok && state.text == "loaded";
}

}  // namespace ombrelyte::cli
