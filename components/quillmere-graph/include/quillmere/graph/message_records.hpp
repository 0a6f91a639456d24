#pragma once

// Graph message objects read into the shared message records. Strict about the members that
// identify and place a message, lenient about the descriptive ones; every refusal is
// lib::invalid_response_error() except a message found in another folder (Conflict).

#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/contracts/model/mail_records.hpp"
#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/graph/graph_provider.hpp"

namespace quillmere::graph::lib {

enum class Importance : std::uint8_t { Low, Normal, High };

// One message as Graph describes it. Unlike the shared header it keeps an absent thread apart
// from an empty one and the categories in their order, duplicates included.
struct RemoteMessage {
    RemoteRef remote;  // the id, with the change key as revision
    RemoteRef folder;  // the folder the caller expected, as passed
    std::optional<std::string> message_id{};
    std::optional<std::string> thread_id{};
    model::Timestamp received_at{};
    std::optional<model::Timestamp> sent_at{};
    std::vector<model::Address> from{};
    std::vector<model::Address> to{};
    std::vector<model::Address> cc{};
    std::vector<model::Address> bcc{};
    std::vector<model::Address> reply_to{};
    std::string subject{};
    std::string snippet{};
    model::Flags flags{};
    std::vector<std::string> keywords{};
    Importance importance = Importance::Normal;
    bool has_attachments = false;

    friend bool operator==(const RemoteMessage&, const RemoteMessage&) = default;
};

// The members fetch_headers and reconcile_messages ask for.
inline constexpr std::string_view kMessageFields =
    "id,changeKey,parentFolderId,internetMessageId,conversationId,receivedDateTime,"
    "sentDateTime,from,toRecipients,ccRecipients,bccRecipients,replyTo,subject,bodyPreview,"
    "isRead,isDraft,flag,categories,importance,hasAttachments";

// The members a migration listing asks for: the id, and what names the message should it be
// found nowhere later.
inline constexpr std::string_view kListingFields =
    "id,internetMessageId,receivedDateTime,subject,from";

// The listed identity (listed_message.hpp) of a listing element: its Message-ID, arrival,
// subject and first sender, each as far as the element gives it (Graph reports no size; an
// arrival that does not read as a date is left out). Empty for an element that carries none
// of them, as a page asked for the ids alone answers.
std::string listed_identity_of(const contracts::json::Value& element);

// `value` read as a message of `folder`; Conflict when its parentFolderId names another folder.
cp::ProviderResult<RemoteMessage> read_message(const GraphProvider& provider,
                                               const RemoteRef& folder,
                                               const contracts::json::Value& value);

// A recipient member (nullptr when missing): null gives none, an array one address per
// element, any other value is read as a single element.
cp::ProviderResult<std::vector<model::Address>> read_recipients(
    const contracts::json::Value* value);

// One recipient: {"emailAddress": {"address": non-empty string, "name": string or other}}.
cp::ProviderResult<model::Address> read_email_address(const contracts::json::Value& value);

// An element of a listing's "value": an object with a non-empty string "id"; no revision.
cp::ProviderResult<RemoteRef> read_message_ref(const GraphProvider& provider,
                                               const contracts::json::Value& value);

// The shared header of a message: categories as a set, no thread as an empty one.
cp::MessageHeader to_header(RemoteMessage message);

}  // namespace quillmere::graph::lib
