#pragma once

#include "quillmere/contracts/provider/mail_records.hpp"
#include "wire/records.hpp"

namespace quillmere::jmap::provider {

// The header of a listed Email, found in `folder` of `account`.
contracts::provider::MessageHeader header_of(const wire::WireEmail& email,
                                             contracts::identity::RemoteRef folder,
                                             contracts::identity::LocalId account);

}  // namespace quillmere::jmap::provider
