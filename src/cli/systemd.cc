#include "cli/systemd.h"

#include "cli/command_output.h"
#include "core/text.h"

namespace ombrelyte::cli {

std::optional<std::string> runSystemctl(const std::vector<std::string>& args) {
  const std::optional<std::string> program = lookPath("systemctl");
  if (!program) return std::nullopt;
  return captureOutput(*program, args, SystemctlTimeout);
}

QueryAnswer systemctlQuery(const std::vector<std::string>& args, const SystemctlRunner& run) {
  const std::optional<std::string> output = run(args);
  if (!output) return {};
  std::string text(trimSpace(*output));
  const bool ok = !text.empty();
  return {std::move(text), ok};
}

QueryAnswer unitLoadState(const SystemctlRunner& run) {
  QueryAnswer answer =
      systemctlQuery({"show", "-p", "LoadState", "--value", std::string(ServiceUnit)}, run);
  if (!answer.ok) return {};
  constexpr std::string_view kProperty = "LoadState=";
  if (answer.text.starts_with(kProperty)) answer.text.erase(0, kProperty.size());
  return answer;
}

bool serviceIsKnown(const SystemctlRunner& run) {
  const QueryAnswer state = unitLoadState(run);
  return state.ok && state.text == "loaded";
}

}  // namespace ombrelyte::cli
