#pragma once

namespace ombrelyte::net {

// Asks the kernel to give the IPv6 socket `fd`, when it connects, a stable (public) source
// address rather than a temporary privacy address (RFC 5014, IPV6_PREFER_SRC_PUBLIC), whatever
// the machine's use_tempaddr says. It is a preference: where the outgoing interface holds only
// temporary addresses, the kernel takes one of those. A socket of another family, or a kernel
// that refuses the option, keeps the kernel's own choice.
void preferStableSource(int fd);

}  // namespace ombrelyte::net
