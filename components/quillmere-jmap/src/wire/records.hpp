#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/model/timestamp.hpp"
#include "wire/decode_failure.hpp"

namespace quillmere::jmap::wire {

using Json = contracts::json::Value;
using contracts::model::Timestamp;
using FlagMap = std::map<std::string, bool>;

struct Address {
    std::optional<std::string> name;
    std::string email;
    friend bool operator==(const Address&, const Address&) = default;
};

struct WirePart {
    std::optional<std::string> part_id;
    std::optional<std::string> blob_id;
    std::uint64_t size = 0;
    std::optional<std::string> name;
    std::string type;
    std::optional<std::string> cid;
    friend bool operator==(const WirePart&, const WirePart&) = default;
};

struct WireEmail {
    std::string id;
    std::string blob_id;
    std::string thread_id;
    FlagMap mailbox_ids;
    FlagMap keywords;
    std::uint64_t size = 0;
    Timestamp received_at{};
    std::optional<std::vector<std::string>> message_id;
    std::optional<std::vector<Address>> from;
    std::optional<std::vector<Address>> to;
    std::optional<std::vector<Address>> cc;
    std::optional<std::vector<Address>> bcc;
    std::optional<std::vector<Address>> reply_to;
    std::optional<std::string> subject;
    std::optional<Timestamp> sent_at;
    bool has_attachment = false;
    std::string preview;
    std::optional<std::vector<WirePart>> attachments;
    friend bool operator==(const WireEmail&, const WireEmail&) = default;
};

struct WireMailbox {
    std::string id;
    std::string name;
    std::optional<std::string> parent_id;
    std::optional<std::string> role;
    std::uint32_t total_emails = 0;
    std::uint32_t unread_emails = 0;
    bool is_subscribed = false;
    friend bool operator==(const WireMailbox&, const WireMailbox&) = default;
};

struct WireIdentity {
    std::string id;
    std::string name;
    std::string email;
    std::optional<std::string> text_signature;
    std::optional<std::string> html_signature;
    std::optional<std::vector<Address>> reply_to;
    friend bool operator==(const WireIdentity&, const WireIdentity&) = default;
};

// Each decoder reads one value (object form by name, array form by position) and reports the
// first fault with the path of the offending value; unknown members are never looked at.
Decoded<WireEmail> decode_email(const Json& value, const FailurePath& path);
Decoded<WireMailbox> decode_mailbox(const Json& value, const FailurePath& path);
Decoded<WireIdentity> decode_identity(const Json& value, const FailurePath& path);
Decoded<std::optional<std::vector<Address>>> decode_address(const Json& value,
                                                            const FailurePath& path);
Decoded<std::optional<std::vector<WirePart>>> decode_parts(const Json& value,
                                                           const FailurePath& path);

// serde-style description of a value in "invalid type" texts ("null", "string \"x\"", ...).
std::string describe_json(const Json& value);

// The member names of an object in ascending byte order (the order every reader walks).
std::vector<std::string> sorted_keys(const Json& object);

}  // namespace quillmere::jmap::wire
