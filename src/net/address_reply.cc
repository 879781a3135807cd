/*
 * Reads raw DNS replies in two independent ways: readAddressReply has the library parse the
 * records into address texts or an alias target, while replyStanding looks at header bytes alone.
 * The lookup in authoritative_dns.cc checks the standing first and parses only an authoritative
 * reply; an alias target makes it start over with that name.
 */
#include "net/address_reply.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <strings.h>
#include <array>
#include <climits>
#include <memory>

namespace ombrelyte::net {
namespace {

// More addresses than one name sensibly holds; a reply with more is read up to here.
constexpr int kMaxAddresses = 32;

// The fixed header's fields that tell an answer from a referral (RFC 1035, 4.1.1).
constexpr std::size_t kHeaderSize = 12;
constexpr unsigned char kAuthoritativeBit = 0x04;  // in byte 2
constexpr unsigned char kRcodeMask = 0x0f;         // in byte 3

// Reads a big-endian number, so 0x01 0x02 gives 258. The caller must have checked that at + 1 lies
// inside the reply.
unsigned count16(std::span<const unsigned char> reply, std::size_t at) {
  return static_cast<unsigned>(reply[at] << 8 | reply[at + 1]);
}

struct HostentFree {
  void operator()(hostent* host) const { ares_free_hostent(host); }
};

// Ignores letter case and one final dot. The sizes are compared first because the views need not
// end in a null byte.
bool sameName(std::string_view a, std::string_view b) {
  const auto bare = [](std::string_view n) {
    return n.ends_with('.') ? n.substr(0, n.size() - 1) : n;
  };
  a = bare(a);
  b = bare(b);
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string addressText(int family, const void* address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(family, address, text.data(), text.size()) == nullptr) return {};
  return text.data();
}

}  // namespace

Result<AddressReply> readAddressReply(AddressType type, const std::string& name,
                                      std::span<const unsigned char> reply) {
  if (reply.size() > INT_MAX) return fail("DNS-Antwort zu groß.");
  const int length = static_cast<int>(reply.size());
  hostent* raw = nullptr;
  // Goes in as the array's capacity and comes back as the number of entries filled.
  int count = kMaxAddresses;
  AddressReply result;
  int status;
  if (type == AddressType::kA) {
    std::array<ares_addrttl, kMaxAddresses> ttls{};
    status = ares_parse_a_reply(reply.data(), length, &raw, ttls.data(), &count);
    if (status == ARES_SUCCESS) {
      for (int i = 0; i < count; ++i)
        result.addresses.push_back(addressText(AF_INET, &ttls[i].ipaddr));
    }
  } else {
    std::array<ares_addr6ttl, kMaxAddresses> ttls{};
    status = ares_parse_aaaa_reply(reply.data(), length, &raw, ttls.data(), &count);
    if (status == ARES_SUCCESS) {
      for (int i = 0; i < count; ++i)
        result.addresses.push_back(addressText(AF_INET6, &ttls[i].ip6addr));
    }
  }
  // Takes ownership before the status is looked at, so the early returns below free the host entry
  // too.
  const std::unique_ptr<hostent, HostentFree> host(raw);
  if (status == ARES_ENODATA) return AddressReply{};
  if (status != ARES_SUCCESS) return fail(ares_strerror(status));
  // addressText gives an empty string for an address it cannot write; such entries are dropped
  // here.
  std::erase(result.addresses, std::string());
  // A host name that differs from the question only in case or a final dot is no alias; following
  // it would ask the same question again.
  if (result.addresses.empty() && host && host->h_name != nullptr &&
      !sameName(host->h_name, name)) {
    result.aliasTarget = host->h_name;
  }
  return result;
}

ReplyStanding replyStanding(std::span<const unsigned char> reply) {
  if (reply.size() < kHeaderSize) return ReplyStanding::kNotAuthoritative;
  // Tested before the error code, so an authoritative NXDOMAIN still counts as authoritative.
  if ((reply[2] & kAuthoritativeBit) != 0) return ReplyStanding::kAuthoritative;
  const bool noError = (reply[3] & kRcodeMask) == 0;
  const unsigned answers = count16(reply, 6), authority = count16(reply, 8);
  return noError && answers == 0 && authority > 0 ? ReplyStanding::kReferral
                                                  : ReplyStanding::kNotAuthoritative;
}

}  // namespace ombrelyte::net
