/*
 * Reads and writes the JSON payloads of queued operations, mostly through the shared codecs, with
 * a hand-written codec for SendProgress. A progress pairs a state with a receipt, and only the
 * Confirmed state carries one. The reader accepts an object with its keys in either order or an
 * array of state then receipt, while the writer produces only the object. Since the state decides
 * how a receipt is read, a receipt that comes first is held as a plain value until the state is
 * known.
 */
#include "quillmere/store/records/outbox_payloads.hpp"

#include <algorithm>

namespace quillmere::store::records {

namespace cj = contracts::json;

std::expected<DraftPayload, ReadError> DraftPayload::from_json(std::string_view text) {
    return cj::from_json<DraftPayload>(text);
}

std::expected<DraftDiscardPayload, ReadError> DraftDiscardPayload::from_json(
    std::string_view text) {
    return cj::from_json<DraftDiscardPayload>(text);
}

std::expected<FlagPayload, ReadError> FlagPayload::from_json(std::string_view text) {
    return cj::from_json<FlagPayload>(text);
}

std::expected<TrashOperation, ReadError> TrashOperation::from_json(std::string_view text) {
    return cj::from_json<TrashOperation>(text);
}

StoreResult<std::string> SendPayload::to_json() const {
    return lib::record_to_json(*this);
}

std::expected<SendPayload, ReadError> SendPayload::from_json(std::string_view text) {
    return cj::from_json<SendPayload>(text);
}

std::expected<CollaborationOperation, ReadError> CollaborationOperation::from_json(
    std::string_view text) {
    return cj::from_json<CollaborationOperation>(text);
}

}  // namespace quillmere::store::records

namespace quillmere::contracts::json {

namespace {

using quillmere::store::records::SendProgress;
using quillmere::store::records::SendReceipt;
using quillmere::store::records::SendState;

constexpr std::string_view kProgressExpected = "adjacently tagged enum SendProgress";

// The receipt that goes with `state`, read at the reader's position.
std::expected<std::optional<SendReceipt>, Error> read_receipt_for(Reader& reader, SendState state) {
    // For other states the value here must be null; a receipt object is an error rather than being
    // ignored.
    if (state != SendState::Confirmed) {
        if (auto n = reader.read_null("unit"); !n)
            return std::unexpected(std::move(n.error()));
        return std::optional<SendReceipt>{};
    }
    auto receipt = json::read<SendReceipt>(reader);
    if (!receipt)
        return std::unexpected(std::move(receipt.error()));
    return std::optional<SendReceipt>{std::move(*receipt)};
}

// The same from a receipt held before the state was known. Its errors carry no position of
// their own and are placed where the reading of the progress stands.
std::expected<std::optional<SendReceipt>, Error> receipt_from_held(Reader& reader,
                                                                   const Value& held,
                                                                   SendState state) {
    // Keeps the same rule as read_receipt_for, so the order of the keys does not change what is
    // accepted.
    if (state != SendState::Confirmed) {
        if (!held.is_null())
            return reader.fail(invalid_type(quillmere::store::lib::unexpected_of(held), "unit"));
        return std::optional<SendReceipt>{};
    }
    auto receipt = json::from_value<SendReceipt>(held);
    if (!receipt)
        return reader.fail(std::move(receipt.error()));
    return std::optional<SendReceipt>{std::move(*receipt)};
}

std::expected<SendProgress, Error> read_progress_object(Reader& reader) {
    std::optional<SendState> state;
    // The outer optional says the key was handled, the inner one whether there is a receipt. A
    // null receipt sets only the outer one, which is enough to catch a second "receipt" key.
    std::optional<std::optional<SendReceipt>> receipt;
    // Filled only when "receipt" comes before "state".
    std::optional<Value> held;
    for (;;) {
        auto key = reader.next_key();
        if (!key)
            return std::unexpected(std::move(key.error()));
        if (!*key)
            break;
        if (**key == "state") {
            if (state)
                return detail::fail_object(reader, duplicate_field("state"));
            if (auto c = reader.colon(); !c)
                return std::unexpected(std::move(c.error()));
            auto s = quillmere::store::lib::send_state_from_json(reader);
            if (!s)
                return std::unexpected(std::move(s.error()));
            state = *s;
            // With {"receipt":{...},"state":"Confirmed"} the receipt was held on the first pass
            // and is converted here. Once receipt is set, held can be cleared and a repeated key
            // is still noticed.
            if (held) {
                auto r = receipt_from_held(reader, *held, *state);
                if (!r)
                    return std::unexpected(std::move(r.error()));
                receipt = std::move(*r);
                held.reset();
            }
        } else if (**key == "receipt") {
            // Both are tested because an earlier receipt sits in held if the state was still
            // unknown and in receipt otherwise.
            if (receipt || held)
                return detail::fail_object(reader, duplicate_field("receipt"));
            if (auto c = reader.colon(); !c)
                return std::unexpected(std::move(c.error()));
            if (state) {
                auto r = read_receipt_for(reader, *state);
                if (!r)
                    return std::unexpected(std::move(r.error()));
                receipt = std::move(*r);
            } else {
                auto v = reader.read_value();
                if (!v)
                    return std::unexpected(std::move(v.error()));
                held = std::move(*v);
            }
        } else {
            // Unknown keys are accepted, but their values must be consumed so that the next call
            // to next_key starts at the following member.
            if (auto c = reader.colon(); !c)
                return std::unexpected(std::move(c.error()));
            if (auto s = reader.skip_value(); !s)
                return std::unexpected(std::move(s.error()));
        }
    }
    if (!state)
        return detail::fail_object(reader, missing_field("state"));
    // Only Confirmed requires the key; any other state may leave it out and ends with an empty
    // receipt.
    if (*state == SendState::Confirmed && !(receipt && *receipt))
        return detail::fail_object(reader, missing_field("receipt"));
    if (auto e = reader.end_object(); !e)
        return std::unexpected(std::move(e.error()));
    return SendProgress{*state, receipt ? std::move(*receipt) : std::nullopt};
}

// Position replaces the keys here: the state comes first, so the receipt can be read directly and
// nothing has to be held.
std::expected<SendProgress, Error> read_progress_array(Reader& reader) {
    auto more = reader.next_element();
    if (!more)
        return std::unexpected(std::move(more.error()));
    if (!*more)
        return detail::fail_array(reader, invalid_length(0, kProgressExpected));
    auto state = quillmere::store::lib::send_state_from_json(reader);
    if (!state)
        return std::unexpected(std::move(state.error()));
    more = reader.next_element();
    if (!more)
        return std::unexpected(std::move(more.error()));
    // The second element is required for every state, so one without a receipt needs an explicit
    // null. An array holding just the state fails with length 1, an empty one with length 0.
    if (!*more)
        return detail::fail_array(reader, invalid_length(1, kProgressExpected));
    auto receipt = read_receipt_for(reader, *state);
    if (!receipt)
        return std::unexpected(std::move(receipt.error()));
    if (auto e = reader.end_array(); !e)
        return std::unexpected(std::move(e.error()));
    return SendProgress{*state, std::move(*receipt)};
}

}  // namespace

std::expected<SendProgress, Error> Codec<SendProgress>::read(Reader& reader) {
    // Anything that does not start with '[' goes to begin_object, which also reports values that
    // are neither form.
    if (reader.peek_token() == '[') {
        if (auto open = reader.begin_array(kProgressExpected); !open)
            return std::unexpected(std::move(open.error()));
        return read_progress_array(reader);
    }
    if (auto open = reader.begin_object(kProgressExpected); !open)
        return std::unexpected(std::move(open.error()));
    return read_progress_object(reader);
}

void Codec<SendProgress>::write(Writer& writer, const SendProgress& progress) {
    writer.begin_object();
    writer.key("state");
    writer.string(quillmere::store::lib::send_state_name(progress.state));
    // For other states the key is left out even if progress.receipt holds something. A Confirmed
    // progress without a receipt gets a default one, because the reader insists on the key.
    if (progress.state == SendState::Confirmed) {
        writer.key("receipt");
        json::write(writer, progress.receipt.value_or(SendReceipt{}));
    }
    writer.end_object();
}

}  // namespace quillmere::contracts::json

namespace quillmere::store::lib {

std::expected<std::vector<records::RemoteRef>, records::ReadError> deletion_list_from_json(
    std::string_view text) {
    return cj::from_json<std::vector<records::RemoteRef>>(text);
}

std::string_view send_state_name(records::SendState state) {
    // The state's numeric value is the index, so kSendStateNames must follow the order of the
    // enum. send_state_from_json casts the index back and relies on the same order.
    return kSendStateNames[static_cast<std::size_t>(state)];
}

std::expected<records::SendState, records::ReadError> send_state_from_json(cj::Reader& reader) {
    auto index = read_variant_index(reader, kSendStateNames);
    if (!index)
        return std::unexpected(std::move(index.error()));
    return static_cast<records::SendState>(*index);
}

void write_state_field(ObjectWriter& w, records::SendState state) {
    // The key has to be written before the value, which is appended directly to the writer's
    // buffer.
    write_map_key(w, "state");
    cj::append_string(w.buffer(), send_state_name(state));
}

void write_progress_field(ObjectWriter& w, const records::SendProgress& progress) {
    write_map_key(w, "progress");
    // cj::to_json yields the complete progress object as text, so it is added as it stands,
    // without quoting.
    w.buffer() += cj::to_json(progress);
}

// Works on a value that is already parsed, so there is no reader whose position could be attached
// to an error.
std::expected<records::RemoteRef, records::ReadError> remote_ref_from_value(
    const JsonValue& value) {
    return cj::from_value<records::RemoteRef>(value);
}

}  // namespace quillmere::store::lib
