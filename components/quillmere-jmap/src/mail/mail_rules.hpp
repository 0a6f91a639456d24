#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/contracts/model/folder.hpp"
#include "quillmere/contracts/model/mail_keywords.hpp"
#include "quillmere/contracts/model/mail_records.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "transport/errors.hpp"
#include "wire/records.hpp"

namespace quillmere::jmap::mail {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using transport::Json;
using transport::ProviderError;
using transport::ProviderResult;

// ---- keywords and folder names ----

// A keyword of the syntax contracts::model::is_mail_keyword checks, lower-cased.
ProviderResult<std::string> parse_keyword(std::string_view keyword);
// The keyword object of an import: the listed keywords, then the seven system keywords decided
// by the flags alone.
ProviderResult<Json> build_keywords(const std::vector<std::string>& keywords,
                                    const contracts::model::Flags& flags);
ProviderResult<void> validate_folder_name(std::string_view name);
std::optional<contracts::model::FolderRole> folder_role_from_jmap(
    const std::optional<std::string>& role);

// The system keyword of each flag, in the order the flags are applied.
inline constexpr const auto& kSystemKeywords = contracts::model::kFlagKeywords;

// Flags and other keywords of a keyword map (entries with false are not set).
contracts::model::Flags flags_from_keywords(const wire::FlagMap& keywords);
std::vector<std::string> other_keywords(const wire::FlagMap& keywords);

// ---- references, envelopes, attachments ----

// Guards every operation that takes a reference: own account, id of 1..255 bytes without
// control characters.
ProviderResult<void> check_remote_id(LocalId account, const RemoteRef& ref);
bool is_valid_envelope_address(std::string_view address);
std::vector<RemoteRef> collect_id_entries(const std::vector<std::string>& ids, LocalId account);
std::vector<contracts::model::AttachmentMeta> attachments_from_parts(
    const std::vector<wire::WirePart>& parts);
RemoteRef new_text_entry(LocalId account, std::string_view remote_id);

// ---- request values ----

// The `properties` of every Email/get: exactly the members of WireEmail.
Json email_properties();
// What a copy's read-back compares (its blob, size, folders, keywords and time) and the record
// must hold, without the headers, preview and parts the server would read the message for.
Json record_properties();
// The `properties` of an Email/get that reads what names a message (listed_message.hpp).
Json listed_properties();
// What names each message of an Email/get answer, by id, the server's words cleaned as they
// may reach the user; an entry without an id names nothing.
std::map<std::string, contracts::provider::ListedMessage> listed_messages(const Json& answer);
Json json_string_from_display(contracts::model::Timestamp instant);
Json json_string_array(const std::vector<std::string>& texts);
Json json_string_array_from_set(const std::set<std::string>& texts);

// ["<mailbox id>","<query state>",<next position>], or none when position >= total.
std::optional<std::string> encode_inventory_cursor(bool has_next, std::string_view mailbox_id,
                                                   std::string_view query_state,
                                                   std::uint64_t next_position);
struct InventoryCursor {
    std::string mailbox_id;
    std::string query_state;
    std::uint64_t position = 0;
};
// Reads a cursor back; anything else is Protocol "Invalid migration cursor".
ProviderResult<InventoryCursor> decode_inventory_cursor(std::string_view text);

// Where a finished listing of a mailbox left off: the account's Email state taken with its last
// query, from which Email/changes names what changed since. {"mailbox":"<id>","email_state":"..."}.
struct InventoryChanges {
    std::string mailbox_id;
    std::string email_state;
};
std::string encode_inventory_changes(const InventoryChanges& changes);
// Nothing for any other text (a page cursor among them).
std::optional<InventoryChanges> decode_inventory_changes(std::string_view text);

// ---- method results ----

ProviderResult<std::vector<wire::WireEmail>> decode_email_list(const Json& answer);
ProviderResult<std::vector<wire::WireMailbox>> decode_mailbox_list(const Json& answer);
ProviderResult<std::vector<wire::WireIdentity>> decode_identity_list(const Json& answer);
// The created record of creation `creation_id` of an Email/import answer.
ProviderResult<Json> require_created_import(const Json& answer,
                                            std::string_view creation_id = "qm");
ProviderResult<std::uint64_t> require_inventory_total(const Json& answer);
// An id list member ("ids", "created", ...): Protocol "JMAP ID list is missing" or "Malformed
// JMAP ID list".
ProviderResult<std::vector<std::string>> result_field(const Json& value, std::string_view name);

// "JMAP returned malformed records at " + the shown position of a decode failure.
ProviderError malformed_records(const wire::DecodeFailure& failure);

}  // namespace quillmere::jmap::mail
