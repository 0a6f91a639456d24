// Stored forms of the message records: the address, keyword and attachment columns, the
// sidecar text with its search document and draft state, and labelled contact values.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/model/mail_codecs.hpp"
#include "quillmere/contracts/model/mail_record_codecs.hpp"
#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/store/records/record_text.hpp"

namespace quillmere::store::records {

using contracts::identity::LocalId;
using contracts::json::UtcTime;
using contracts::model::Address;
using contracts::model::AttachmentMeta;

// The full-text document of a message: the columns of `messages_fts`.
struct SearchDocument {
    std::string subject;
    std::string from_text;
    std::string to_text;
    std::string body;
    std::string attachment_names;

    // From a parsed message and the body text its parsing extracted: senders and To
    // recipients each as display name, blank, address; named attachments' file names.
    static SearchDocument build(const contracts::provider::MessageHeader& parsed,
                                std::string_view body);
    // The same, taking over the body text instead of copying it.
    static SearchDocument build(const contracts::provider::MessageHeader& parsed,
                                std::string&& body);
    static SearchDocument build(const contracts::provider::MessageHeader& parsed,
                                const char* body) {
        return build(parsed, std::string_view(body));
    }

    friend bool operator==(const SearchDocument&, const SearchDocument&) = default;
};

// Present while a message is a draft the store manages.
struct DraftState {
    std::uint8_t version = 0;
    std::uint32_t revision = 0;

    friend bool operator==(const DraftState&, const DraftState&) = default;
};

// The `sidecar_json` column. `draft`, `submission` and `sent_submission` are left out when
// absent: the store's statements test them with json_type / json_extract. `index` is kept in a
// table of its own (search::keep_document): the text never carries it, and `load` reads it
// from there.
struct MessageSidecar {
    std::optional<UtcTime> received_at;
    std::optional<SearchDocument> index;
    std::optional<DraftState> draft;
    // The queued and the completed Send operation.
    std::optional<LocalId> submission;
    std::optional<LocalId> sent_submission;

    StoreResult<std::string> to_json() const;
    static std::expected<MessageSidecar, contracts::json::Error> from_json(std::string_view text);
    // The sidecar of one message with its kept search document, read on the caller's
    // connection: NULL gives every member absent; no row is the no-rows condition (Sql); a text
    // that does not read is Json.
    static StoreResult<MessageSidecar> load(sqlite::Connection& connection,
                                            std::int64_t message_id);

    friend bool operator==(const MessageSidecar&, const MessageSidecar&) = default;
};

// One labelled contact value (an e-mail address, phone number or postal address).
struct Labelled {
    std::string label;
    std::string value;

    friend bool operator==(const Labelled&, const Labelled&) = default;
};

}  // namespace quillmere::store::records

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::SearchDocument> {
    using T = quillmere::store::records::SearchDocument;
    static constexpr auto record = json::record<T>(
        "SearchDocument", json::member("subject", &T::subject),
        json::member("from_text", &T::from_text), json::member("to_text", &T::to_text),
        json::member("body", &T::body), json::member("attachment_names", &T::attachment_names));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::DraftState> {
    using T = quillmere::store::records::DraftState;
    static constexpr auto record = json::strict_record<T>(
        "DraftState", json::member("version", &T::version), json::member("revision", &T::revision));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::MessageSidecar> {
    using T = quillmere::store::records::MessageSidecar;
    static constexpr auto record = json::record<T>(
        "MessageSidecar", json::member<json::Rfc3339>("received_at", &T::received_at),
        // Only the first element of the array form is required. The index keeps its place, so
        // that the array form reads as it always did.
        json::member("index", &T::index, json::kDefaultedOmitWhenAbsent),
        json::member("draft", &T::draft, json::kDefaultedOmitWhenAbsent),
        json::member("submission", &T::submission, json::kDefaultedOmitWhenAbsent),
        json::member("sent_submission", &T::sent_submission, json::kDefaultedOmitWhenAbsent));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::Labelled> {
    using T = quillmere::store::records::Labelled;
    static constexpr auto record = json::record<T>("Labelled", json::member("label", &T::label),
                                                   json::member("value", &T::value));
};

namespace quillmere::store::lib {

// Kind: a set of texts, kept in byte order without repeats, read from an array of strings.
struct KeywordSet {
    static std::expected<std::set<std::string>, cj::Error> read(cj::Reader& reader);
    static void write(cj::Writer& writer, const std::set<std::string>& keywords);
};

// Column readers of the message rows; a failure is the column conversion failure.
sqlite::Result<std::vector<records::Address>> addresses_from_json(std::string_view text);
sqlite::Result<std::set<std::string>> keywords_from_json(std::string_view text);
sqlite::Result<std::vector<records::AttachmentMeta>> attachments_from_json(std::string_view text);

// Writers of the list columns.
using contracts::model::write_attachment_array;
void write_attachment(std::string& out, const records::AttachmentMeta& attachment);
StoreResult<std::string> attachments_to_json(std::span<const records::AttachmentMeta> list);
StoreResult<std::string> labelled_list_to_json(std::span<const records::Labelled> list);

}  // namespace quillmere::store::lib
