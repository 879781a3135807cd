#include "core/status_file.h"

#include "base/files.h"
#include "base/json.h"

namespace ombrelyte {

std::string encodeStatus(const DaemonStatus& status) {
  json::ObjectWriter w(json::ObjectWriter::Style::Indented);
  w.string("state", status.State);
  w.string("message", status.Message);
  if (!status.Hostname.empty()) w.string("hostname", status.Hostname);
  if (!status.LastIPv4.empty()) w.string("lastIpv4", status.LastIPv4);
  if (!status.LastIPv6.empty()) w.string("lastIpv6", status.LastIPv6);
  if (status.LastSuccessAt) w.string("lastSuccessAt", formatRFC3339(*status.LastSuccessAt));
  if (status.UpdatedAt) w.string("updatedAt", formatRFC3339(*status.UpdatedAt));
  w.string("daemonVersion", status.DaemonVersion);
  return w.finish() + "\n";
}

std::optional<DaemonStatus> StatusFile::Load() const {
  auto content = readFile(path_);
  if (!content) return std::nullopt;
  auto object = json::parseObject(*content);
  if (!object) return std::nullopt;
  DaemonStatus s;
  for (auto read :
       {object->readString("state", s.State), object->readString("message", s.Message),
        object->readString("hostname", s.Hostname), object->readString("lastIpv4", s.LastIPv4),
        object->readString("lastIpv6", s.LastIPv6),
        object->readTime("lastSuccessAt", s.LastSuccessAt),
        object->readTime("updatedAt", s.UpdatedAt),
        object->readString("daemonVersion", s.DaemonVersion)}) {
    if (!read) return std::nullopt;
  }
  return s;
}

void StatusFile::Write(DaemonStatus status) const {
  status.UpdatedAt = nowUTC();
  status.DaemonVersion = version_;
  (void)writeFileAtomically(path_, encodeStatus(status), 0644);
}

}  // namespace ombrelyte
