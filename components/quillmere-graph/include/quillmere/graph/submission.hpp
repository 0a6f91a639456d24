#pragma once

// Submission through the mailbox: a draft is uploaded from the exact MIME bytes and recorded
// in the account's state store under the bytes' digest; a send finds the draft by that digest
// and records its own progress, so that the same bytes are never sent twice.

#include <string>
#include <string_view>

#include "quillmere/contracts/support/bytes.hpp"

namespace quillmere::graph::submission {

inline constexpr std::string_view kDraftUnconfirmed =
    "Microsoft draft upload was not confirmed. Check Drafts before retrying";
inline constexpr std::string_view kSentCopyRequired =
    "Microsoft submission always saves a sent copy";

// "draft:" and "submission:" followed by the 64 lower-case hexadecimal digits of the bytes'
// SHA-256.
std::string draft_key(const contracts::support::Bytes& message);
std::string submission_key(const contracts::support::Bytes& message);

}  // namespace quillmere::graph::submission
