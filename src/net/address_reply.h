#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace ombrelyte::net {

// The two address records a host name can have.
enum class AddressType { kA, kAaaa };

// What one DNS reply without an error code says about a name's address records of one type.
struct AddressReply {
  // The addresses as the platform writes them (inet_ntop, which writes some IPv6 addresses
  // in a dotted form), in the reply's order; none when the name has no record of the type, or
  // only an alias whose target the reply does not resolve.
  std::vector<std::string> addresses;
  // The name the reply's aliases (CNAMEs) lead to when it holds no address for it; empty
  // when the reply holds addresses or no alias.
  std::string aliasTarget;

  bool operator==(const AddressReply&) const = default;
};

// Reads a whole reply as the DNS library received it, for the name it asked about.
//
// Contract: any bytes are safe to pass. A reply that the library cannot read is an error
// (its text passed through); a reply with no record of the type for the name (or its aliases)
// is an empty AddressReply, not an error. Records for other names are ignored.
Result<AddressReply> readAddressReply(AddressType type, const std::string& name,
                                      std::span<const unsigned char> reply);

// Whether a reply speaks for the name's zone. Only a server that holds the zone sets the AA bit
// of the header; a server listed for a zone it does not hold (a lame delegation) refers onwards
// or answers from a cache or another source without it.
enum class ReplyStanding {
  kAuthoritative,
  // No answer and no error code, the authority section pointing elsewhere.
  kReferral,
  // Any other reply without the AA bit, an address or NXDOMAIN alike; also one too short to
  // have a header.
  kNotAuthoritative,
};

// Contract: reads the header only; any bytes are safe to pass.
ReplyStanding replyStanding(std::span<const unsigned char> reply);

}  // namespace ombrelyte::net
