/*
 * Keeps the last accepted address of each family in memory behind one mutex and mirrors it to a
 * small JSON file. The constructor loads the file once; after that, lookups read memory alone,
 * while recording and forgetting change memory first and then rewrite the whole file under the
 * same lock.
 */
#include "core/address_cache.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace ombrelyte {
namespace {

// Addresses are ASCII, so folding A-F onto a-f is all the case folding they need.
bool differs(std::optional<std::string_view> discovered, const std::string& remembered) {
  // A family that was not discovered, or came back empty, never counts as different; "2001:DB8::1"
  // against "2001:db8::1" does not either.
  return discovered && !discovered->empty() && !equalFoldAscii(*discovered, remembered);
}

}  // namespace

AddressCache::AddressCache(std::string path) : path_(std::move(path)) { load(); }

void AddressCache::load() {
  if (path_.empty()) return;
  auto content = readBoundedFile(path_, kMaxRecordFileBytes);
  if (!content) return;
  auto object = json::parseObject(*content);
  if (!object) return;
  // Decoded aside, so a record with a good ipv4 but an ipv6 of the wrong type leaves state_ wholly
  // empty.
  PushedAddresses decoded;
  if (!object->readString("ipv4", decoded.ipv4) || !object->readString("ipv6", decoded.ipv6)) {
    return;
  }
  state_ = std::move(decoded);
}

PushedAddresses AddressCache::addresses() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool AddressCache::needsUpdate(std::optional<std::string_view> ipv4,
                               std::optional<std::string_view> ipv6) const {
  std::lock_guard lock(mu_);
  return differs(ipv4, state_.ipv4) || differs(ipv6, state_.ipv6);
}

void AddressCache::record(std::optional<std::string_view> ipv4,
                          std::optional<std::string_view> ipv6) {
  // Held across the write, so concurrent calls leave the file with the last caller's state.
  std::lock_guard lock(mu_);
  if (ipv4 && !ipv4->empty()) state_.ipv4 = *ipv4;
  if (ipv6 && !ipv6->empty()) state_.ipv6 = *ipv6;
  persist();
}

void AddressCache::forget(bool ipv4, bool ipv6) {
  std::lock_guard lock(mu_);
  if (ipv4) state_.ipv4.clear();
  if (ipv6) state_.ipv6.clear();
  persist();
}

// The caller holds mu_, which is not recursive, so this must not lock it again.
void AddressCache::persist() const {
  if (path_.empty()) return;
  json::ObjectWriter w(json::ObjectWriter::Style::kCompact);
  if (!state_.ipv4.empty()) w.string("ipv4", state_.ipv4);
  if (!state_.ipv6.empty()) w.string("ipv6", state_.ipv6);
  (void)writeFileAtomically(path_, w.finish(), 0600);
}

}  // namespace ombrelyte
