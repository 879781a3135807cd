#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ombrelyte {

// The addresses the update service last accepted, per family; an empty text means none yet.
struct PushedAddresses {
  std::string ipv4;
  std::string ipv6;

  bool operator==(const PushedAddresses&) const = default;
};

// Remembers the last pushed addresses across restarts in a small file.
//
// Contract: no operation reports an error. A missing, unreadable or undecodable file reads
// as nothing pushed yet; a failed write is ignored (memory already holds the new state and the
// next Record writes again). The file is read once, when the cache is made. With an empty
// path the cache never touches the disk. All public operations are safe across threads.
class AddressCache {
 public:
  explicit AddressCache(std::string path);
  AddressCache(const AddressCache&) = delete;
  AddressCache& operator=(const AddressCache&) = delete;

  PushedAddresses addresses() const;

  // True when a discovered address differs from the remembered one of its family, letter case
  // ignored and nothing else normalised. A family without an address never asks for one.
  bool needsUpdate(std::optional<std::string_view> ipv4,
                   std::optional<std::string_view> ipv6) const;

  // Remembers the given addresses (a family without one keeps what was remembered) and
  // rewrites the file with the whole state, also when nothing changed.
  void record(std::optional<std::string_view> ipv4, std::optional<std::string_view> ipv6);

  // Forgets the remembered address of each family asked for, so that the next cycle pushes
  // that family's address again, and rewrites the file.
  void forget(bool ipv4, bool ipv6);

 private:
  void load();
  void persist() const;

  std::string path_;
  mutable std::mutex mu_;
  PushedAddresses state_;
};

}  // namespace ombrelyte
