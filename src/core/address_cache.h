#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace ombrelyte {

// The addresses the update service last accepted, per family; an empty text means none yet.
struct ipState {
  std::string IPv4;
  std::string IPv6;
};

// Remembers the last pushed addresses across restarts in a small file.
//
// Contract: no operation reports an error. A missing, unreadable or undecodable file reads
// as nothing pushed yet; a failed write is ignored (memory already holds the new state and the
// next Record writes again). The file is read once, when the cache is made. With an empty
// path the cache never touches the disk. All public operations are safe across threads.
class IPStateCache {
 public:
  explicit IPStateCache(std::string path);
  IPStateCache(const IPStateCache&) = delete;
  IPStateCache& operator=(const IPStateCache&) = delete;

  std::string LastIPv4() const;
  std::string LastIPv6() const;

  // True when a non-empty discovered address differs from the remembered one of its family,
  // letter case ignored and nothing else normalised. Empty arguments never ask for an update.
  bool NeedsUpdate(std::string_view ipv4, std::string_view ipv6) const;

  // Remembers the non-empty addresses (an empty one keeps what was remembered) and rewrites
  // the file with the whole state, also when nothing changed.
  void Record(std::string_view ipv4, std::string_view ipv6);

 private:
  void load();
  void persist() const;

  std::string path;
  mutable std::mutex mu;
  ipState state;
};

inline IPStateCache NewIPStateCache(std::string path) { return IPStateCache(std::move(path)); }

}  // namespace ombrelyte
