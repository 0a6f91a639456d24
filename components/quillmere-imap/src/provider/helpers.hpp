#pragma once

#include <string>
#include <string_view>

#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/imap/imap_provider.hpp"

namespace quillmere::imap::detail {

inline constexpr std::string_view kOperationFailed =
    "IMAP operation failed; check the account connection and retry";

inline ProviderError operation_failed() {
    return ProviderError::network(kOperationFailed);
}

inline std::string_view as_text(const contracts::support::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline contracts::model::Timestamp now_utc() {
    return std::chrono::time_point_cast<contracts::model::Timestamp::duration>(
        std::chrono::system_clock::now());
}

// What two FETCH answers brought of `uids` (ascending), each record holding what `items`
// asks, and the UIDs neither brought a record of while the folder still holds them: a search
// of those UIDs names them, or a search of every message, held to the folder's count, does.
// The others are gone (messages.cpp).
struct Looked {
    std::vector<FetchRecord> records;
    std::vector<std::uint32_t> left_out;  // ascending
};
runtime::Task<Result<Looked>> fetch_looked(ImapSession& session,
                                           const std::vector<std::uint32_t>& uids,
                                           std::string_view items,
                                           std::optional<std::size_t> max_literal);

// The records of fetch_looked; a UID it left out fails the answer with a protocol error.
runtime::Task<Result<std::vector<FetchRecord>>> fetch_each(ImapSession& session,
                                                           const std::vector<std::uint32_t>& uids,
                                                           std::string_view items,
                                                           std::optional<std::size_t> max_literal);

// The decoded reference of a message of this provider, or its refusal.
Result<mail::ImapMessageRef> own_message(const ImapProvider& provider,
                                         const contracts::identity::RemoteRef& message);

}  // namespace quillmere::imap::detail
