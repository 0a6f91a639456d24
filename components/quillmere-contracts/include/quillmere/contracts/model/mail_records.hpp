#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::contracts::model {

// The store keeps the JSON forms of these records; across the provider interfaces they are
// plain values.

// A mail address of an address header; `name` is absent when the header gave no display name.
struct Address {
    std::optional<std::string> name{};
    std::string email{};

    // Appends the compact JSON object {"name":string|null,"email":string}.
    void to_json(std::string& out) const;

    friend bool operator==(const Address&, const Address&) = default;
};

// An attachment as the provider knows it.
struct AttachmentMeta {
    std::string part_id{};
    std::optional<std::string> filename{};
    std::string mime_type{};
    std::uint64_t size = 0;
    std::optional<std::string> content_id{};
    // The content's digest once the store holds it as a blob.
    std::optional<support::Digest> blob_ref{};

    friend bool operator==(const AttachmentMeta&, const AttachmentMeta&) = default;
};

// A change of system flags: an absent member leaves that flag unchanged.
struct FlagsPatch {
    std::optional<bool> seen{};
    std::optional<bool> flagged{};
    std::optional<bool> answered{};
    std::optional<bool> forwarded{};
    std::optional<bool> draft{};
    std::optional<bool> deleted{};
    std::optional<bool> junk{};

    friend bool operator==(const FlagsPatch&, const FlagsPatch&) = default;
};

// The envelope of a submission.
struct SmtpEnvelope {
    bool request_delivery_receipt = false;
    std::string from{};
    std::vector<std::string> to{};

    friend bool operator==(const SmtpEnvelope&, const SmtpEnvelope&) = default;
};

// The answer of a submission: the sent message's Message-ID and, where a copy was kept, its
// reference.
struct SendReceipt {
    std::string message_id{};
    std::optional<identity::RemoteRef> remote{};

    friend bool operator==(const SendReceipt&, const SendReceipt&) = default;
};

}  // namespace quillmere::contracts::model
