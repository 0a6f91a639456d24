/*
 * Saves drafts and sends them through Microsoft Graph so that a retry after a lost answer does not
 * create or send a second copy. Both operations hold submission_lock_ and write a pending record
 * to the state store before the request that cannot be taken back, then replace it once the
 * outcome is known. Sending needs an earlier save of the same bytes: it finds the draft's id and
 * folder in that record, checks the message against the envelope, patches the blind recipients and
 * submits the draft. A refused record opens its key again; a pending one keeps it closed.
 */
#include <chrono>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/base64.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/graph/desktop.hpp"
#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/graph/lib.hpp"
#include "quillmere/graph/submission.hpp"
#include "quillmere/mime/message.hpp"

namespace quillmere::graph {
namespace {

using contracts::json::Value;
namespace sub = submission;

using contracts::support::ascii_lower;
using contracts::support::has_control;

// A missing member or one that is not a boolean counts as false, so a malformed record is not
// taken for a refused one.
bool is_true(const Value& record, std::string_view name) {
    auto found = record.find(name);
    return found != record.end() && found->is_boolean() && found->get<bool>();
}

// The state becomes a member name: id "A" with "pending" gives {"id":"A","pending":true}, the form
// is_true looks up.
Value record_of(const std::string& id, std::string_view state) {
    Value record = Value::object();
    record["id"] = id;
    record[std::string(state)] = true;
    return record;
}

// Takes the record key for this attempt: an empty key, or one whose earlier attempt the
// service certainly refused. Conflict when another attempt began and its outcome is unknown.
ProviderTask<void> claim(cp::StateStore& store, const std::string& key, const Value& pending) {
    const std::string text = contracts::json::to_text(pending);
    // True means the key was free and the pending text now stands, as it must before the caller's
    // request goes out. False leaves the earlier record untouched, to be judged below.
    auto inserted = co_await store.insert_state(key, text);
    if (!inserted)
        co_return std::unexpected(std::move(inserted.error()));
    if (*inserted)
        co_return std::expected<void, cp::ProviderError>{};
    auto earlier = co_await lib::read_state_record(store, key);
    if (!earlier)
        co_return std::unexpected(std::move(earlier.error()));
    // A record that is gone by the time it is read also ends in conflict, since nothing then tells
    // how the earlier attempt ended.
    if (!*earlier || !is_true(**earlier, "refused"))
        co_return std::unexpected(cp::ProviderError::conflict());
    // Puts pending back over refused, so an interruption from here on reads as an unknown outcome.
    // The callers hold submission_lock_, which keeps another call on this provider from coming
    // between the read and this write.
    auto written = co_await store.write_state(key, text);
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    co_return std::expected<void, cp::ProviderError>{};
}

}  // namespace

ProviderTask<RemoteRef> GraphProvider::save_draft(RemoteRef folder, support::Bytes draft,
                                                  std::optional<RemoteRef> replaces) {
    if (!full_access_)
        co_return std::unexpected(cp::ProviderError::unsupported(kReadOnlySource));
    // Held from the lookup until the outcome is recorded; otherwise two calls with the same bytes
    // could both find no record.
    auto guard = co_await submission_lock_.lock();
    if (!state_store_)
        co_return std::unexpected(lib::invalid_response_error());
    if (auto usable = lib::check_reference(*this, folder); !usable)
        co_return std::unexpected(std::move(usable.error()));
    // Both references are checked before anything is written, so an unusable one leaves no new
    // draft behind.
    if (replaces) {
        if (auto usable = lib::check_reference(*this, *replaces); !usable)
            co_return std::unexpected(std::move(usable.error()));
    }
    const std::string key = sub::draft_key(draft);
    auto earlier = co_await lib::read_state_record(*state_store_, key);
    if (!earlier)
        co_return std::unexpected(std::move(earlier.error()));

    std::optional<std::string> id;
    // A record with an id means the draft exists and creation is skipped. A refused one lets
    // creation run again. Anything else, such as {"pending":true}, leaves open whether a draft was
    // made, so the call stops here.
    if (*earlier) {
        auto recorded = lib::json_str_field(**earlier, "id");
        if (recorded) {
            id = std::move(*recorded);
        } else if (!is_true(**earlier, "refused")) {
            co_return std::unexpected(cp::ProviderError::protocol(sub::kDraftUnconfirmed));
        }
    }
    if (!id) {
        Value pending = Value::object();
        pending["pending"] = true;
        auto claimed = co_await claim(*state_store_, key, pending);
        if (!claimed) {
            // The caller gets the same unconfirmed error as from the lookup above; other store
            // errors pass through unchanged.
            if (claimed.error().kind() == cp::ProviderError::Kind::Conflict)
                co_return std::unexpected(cp::ProviderError::protocol(sub::kDraftUnconfirmed));
            co_return std::unexpected(std::move(claimed.error()));
        }
        auto url = lib::endpoint_url(*this, {"me", "mailFolders", folder.remote_id, "messages"});
        if (!url)
            co_return std::unexpected(std::move(url.error()));
        // Graph creates a message from MIME content when the body is base64 text sent as
        // text/plain.
        auto answer = co_await desktop::send_write(*this, desktop::Method::Post, std::move(*url),
                                                   contracts::support::base64_encode(draft),
                                                   "text/plain", std::nullopt);
        if (!answer) {
            // Only a definite failure proves that no draft was made, so only then does refused
            // replace pending. After any other failure the pending record stays.
            if (answer.error().definite) {
                Value refused = Value::object();
                refused["refused"] = true;
                auto cleared =
                    co_await state_store_->write_state(key, contracts::json::to_text(refused));
                if (!cleared)
                    co_return std::unexpected(std::move(cleared.error()));
                co_return std::unexpected(std::move(answer.error().error));
            }
            co_return std::unexpected(cp::ProviderError::protocol(sub::kDraftUnconfirmed));
        }
        // A success without a body or an id may have left a draft that cannot be named, so the
        // pending record stays here too.
        if (!*answer)
            co_return std::unexpected(cp::ProviderError::protocol(sub::kDraftUnconfirmed));
        auto created = lib::json_str_field(**answer, "id");
        if (!created)
            co_return std::unexpected(cp::ProviderError::protocol(sub::kDraftUnconfirmed));
        auto parent = lib::json_str_field(**answer, "parentFolderId");
        Value record = Value::object();
        record["id"] = *created;
        // send requires this member, so the requested folder fills in when the answer names none.
        record["folder"] = parent ? *parent : folder.remote_id;
        auto stored = co_await state_store_->write_state(key, contracts::json::to_text(record));
        if (!stored)
            co_return std::unexpected(std::move(stored.error()));
        id = std::move(*created);
    }

    // The replaced draft goes once the new one is recorded; a retry finds the record and
    // repeats only this step.
    if (replaces && replaces->remote_id != *id) {
        // The new draft's record is complete by now, so the lock is no longer needed to protect
        // it.
        guard.unlock();
        std::vector<RemoteRef> old{*replaces};
        auto discarded = co_await discard_drafts(std::move(old));
        // NotFound counts as success: the old draft is already gone, as a retry after a completed
        // discard would find.
        if (!discarded && discarded.error().kind() != cp::ProviderError::Kind::NotFound)
            co_return std::unexpected(std::move(discarded.error()));
    }
    co_return RemoteRef{account_id_, std::move(*id), std::nullopt};
}

ProviderTask<model::SendReceipt> GraphProvider::send(support::Bytes message,
                                                     model::SmtpEnvelope envelope, bool keep_copy) {
    if (!full_access_)
        co_return std::unexpected(cp::ProviderError::unsupported(kReadOnlySource));
    if (!keep_copy)
        co_return std::unexpected(cp::ProviderError::unsupported(sub::kSentCopyRequired));
    auto guard = co_await submission_lock_.lock();
    if (!state_store_)
        co_return std::unexpected(lib::invalid_response_error());

    auto draft = co_await lib::read_state_record(*state_store_, sub::draft_key(message));
    if (!draft)
        co_return std::unexpected(std::move(draft.error()));
    // Without a record there is no remote draft to submit. A pending or refused record has no id
    // and fails at the next lookup.
    if (!*draft)
        co_return std::unexpected(lib::invalid_response_error());
    auto id = lib::json_str_field(**draft, "id");
    if (!id)
        co_return std::unexpected(std::move(id.error()));

    // Read afresh, because the message may have been sent or deleted since the record was written;
    // one that is no longer a draft ends in conflict before it is patched.
    auto state = co_await lib::message_url(*this, *id);
    if (!state)
        co_return std::unexpected(std::move(state.error()));
    auto is_draft = state->is_object() ? state->find("isDraft") : state->end();
    if (is_draft == state->end() || !is_draft->is_boolean() || !is_draft->get<bool>())
        co_return std::unexpected(cp::ProviderError::conflict());
    auto folder_id = lib::json_str_field(**draft, "folder");
    if (!folder_id)
        co_return std::unexpected(std::move(folder_id.error()));

    // The folder and the time only serve the parser; the code below uses nothing but the parsed
    // header.
    RemoteRef folder{account_id_, std::move(*folder_id), std::nullopt};
    model::MessageMeta meta;
    meta.received_at = std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
        std::chrono::system_clock::now());
    auto parsed = mime::parse_message(message, folder, meta);
    if (!parsed)
        co_return std::unexpected(std::move(parsed.error()));
    const auto& header = parsed->header;

    // Exactly one From address is allowed and it must equal the envelope's sender, ASCII case
    // aside.
    if (header.from.size() != 1 || !lib::ascii_iequals(header.from.front().email, envelope.from) ||
        envelope.to.empty())
        co_return std::unexpected(lib::invalid_response_error());
    for (const auto& recipient : envelope.to) {
        if (has_control(recipient))
            co_return std::unexpected(lib::invalid_response_error());
    }
    // Kept in lower case because the std::find below compares exactly.
    std::vector<std::string> visible;
    for (const auto* list : {&header.to, &header.cc}) {
        for (const auto& address : *list)
            visible.push_back(ascii_lower(address.email));
    }
    auto listed = [&](std::string_view address) {
        for (const auto& recipient : envelope.to) {
            if (lib::ascii_iequals(recipient, address))
                return true;
        }
        return false;
    };
    // The service delivers to the addresses on the draft itself, so a visible one missing from the
    // envelope would get mail the caller did not ask for.
    for (const auto& address : visible) {
        if (!listed(address))
            co_return std::unexpected(lib::invalid_response_error());
    }
    // With To a@x, Cc b@x and an envelope of a@x, B@x and c@x, only c@x becomes blind. When nobody
    // is left over, the empty list is still sent and replaces what the draft held.
    Value blind = Value::array();
    for (const auto& recipient : envelope.to) {
        if (std::find(visible.begin(), visible.end(), ascii_lower(recipient)) != visible.end())
            continue;
        Value address = Value::object();
        address["address"] = recipient;
        Value entry = Value::object();
        entry["emailAddress"] = std::move(address);
        blind.push_back(std::move(entry));
    }

    Value patch = Value::object();
    patch["bccRecipients"] = std::move(blind);
    patch["isDeliveryReceiptRequested"] = envelope.request_delivery_receipt;
    std::vector<std::string> draft_path{"me", "messages", *id};
    // Patched before the submission key is claimed, so a failure here leaves no pending record and
    // the whole call can be repeated.
    auto patched = co_await desktop::send_change(*this, desktop::Method::Patch, draft_path,
                                                 std::move(patch), std::nullopt);
    if (!patched)
        co_return std::unexpected(std::move(patched.error()));

    const std::string key = sub::submission_key(message);
    auto claimed = co_await claim(*state_store_, key, record_of(*id, "pending"));
    if (!claimed)
        co_return std::unexpected(std::move(claimed.error()));

    std::vector<std::string> send_path{"me", "messages", *id, "send"};
    auto sent = co_await desktop::send_change_settled(
        *this, desktop::Method::Post, std::move(send_path), std::nullopt, std::nullopt);
    if (!sent) {
        // A send the service certainly refused may be tried again; an unknown one never.
        if (sent.error().definite) {
            // claim looks for this refused member on the next attempt; with pending left in place
            // it would answer conflict.
            auto cleared = co_await state_store_->write_state(
                key, contracts::json::to_text(record_of(*id, "refused")));
            if (!cleared)
                co_return std::unexpected(std::move(cleared.error()));
        }
        co_return std::unexpected(std::move(sent.error().error));
    }
    // An accepted record is not a refused one, so claim stops a later send of the same bytes.
    // Should this write fail, the pending record stops it as well.
    auto accepted = co_await state_store_->write_state(
        key, contracts::json::to_text(record_of(*id, "accepted")));
    if (!accepted)
        co_return std::unexpected(std::move(accepted.error()));

    model::SendReceipt receipt;
    receipt.message_id = header.message_id.value_or("");
    receipt.remote = RemoteRef{account_id_, std::move(*id), std::nullopt};
    co_return receipt;
}

}  // namespace quillmere::graph
