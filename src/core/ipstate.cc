#include "core/ipstate.h"

#include "core/fileio.h"
#include "core/json.h"
#include "core/text.h"

namespace ombrelyte {
namespace {

// Addresses are ASCII, so folding A-F onto a-f is all the case folding they need.
bool differs(std::string_view discovered, const std::string& remembered) {
  return !discovered.empty() && !equalFoldASCII(discovered, remembered);
}

}  // namespace

IPStateCache::IPStateCache(std::string path_) : path(std::move(path_)) { load(); }

void IPStateCache::load() {
  if (path.empty()) return;
  auto content = readBoundedFile(path, kMaxRecordFileBytes);
  if (!content) return;
  auto object = json::parseObject(*content);
  if (!object) return;
  ipState decoded;
  if (!json::readString(*object, "ipv4", decoded.IPv4) ||
      !json::readString(*object, "ipv6", decoded.IPv6)) {
    return;
  }
  state = std::move(decoded);
}

std::string IPStateCache::LastIPv4() const {
  std::lock_guard lock(mu);
  return state.IPv4;
}

std::string IPStateCache::LastIPv6() const {
  std::lock_guard lock(mu);
  return state.IPv6;
}

bool IPStateCache::NeedsUpdate(std::string_view ipv4, std::string_view ipv6) const {
  std::lock_guard lock(mu);
  return differs(ipv4, state.IPv4) || differs(ipv6, state.IPv6);
}

void IPStateCache::Record(std::string_view ipv4, std::string_view ipv6) {
  // Held across the write, so concurrent calls leave the file with the last caller's state.
  std::lock_guard lock(mu);
  if (!ipv4.empty()) state.IPv4 = ipv4;
  if (!ipv6.empty()) state.IPv6 = ipv6;
  persist();
}

void IPStateCache::persist() const {
  if (path.empty()) return;
  json::ObjectWriter w(json::ObjectWriter::Style::Compact);
  if (!state.IPv4.empty()) w.string("ipv4", state.IPv4);
  if (!state.IPv6.empty()) w.string("ipv6", state.IPv6);
  (void)writeFileAtomically(path, w.finish(), 0600);
}

}  // namespace ombrelyte
