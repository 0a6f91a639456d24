#pragma once

#include <string_view>

namespace quillmere::net {

// Whether `host` lies inside the mail domain `domain`: equal to it, or ending with "." and it,
// ASCII letters compared without regard to case (both as a URL's host serialises them; one
// trailing dot of either is ignored). A server that an unauthenticated source names (a DNS
// SRV target, the end of a redirect chain) may receive a password without asking only then.
bool host_within_domain(std::string_view host, std::string_view domain);

}  // namespace quillmere::net
