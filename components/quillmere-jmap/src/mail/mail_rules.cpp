/*
 * Checks and converts mail data between JMAP JSON and the component's own types: keywords and
 * flags, folder names and roles, remote IDs, paging cursors and result lists. The functions keep
 * no state, so they can be called in any order. The keyword functions share one table of system
 * keywords, which decides what becomes a flag and what stays a plain keyword. Record lists go
 * through one strict decoder that reports the path of the first bad record, while the listing for
 * display skips what it can't read.
 */
#include "mail/mail_rules.hpp"

#include <fmt/format.h>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "wire/text_checks.hpp"

namespace quillmere::jmap::mail {

ProviderResult<std::string> parse_keyword(std::string_view keyword) {
    if (!contracts::model::is_mail_keyword(keyword))
        return transport::protocol_failure("Invalid mail keyword");
    // Lower case makes spellings that differ only in case the same keyword, so build_keywords
    // merges "Work" and "work" into one member.
    return contracts::support::ascii_lower(keyword);
}

ProviderResult<Json> build_keywords(const std::vector<std::string>& keywords,
                                    const contracts::model::Flags& flags) {
    std::map<std::string, bool> members;
    for (const auto& keyword : keywords) {
        auto parsed = parse_keyword(keyword);
        if (!parsed)
            return std::unexpected(parsed.error());
        members[*parsed] = true;
    }
    // The flags win over the list. A system keyword named in the list is erased first and comes
    // back only if its flag is set, so a stale entry can't contradict the flags. The erase
    // compares with lowercased names, so the table must hold its keywords in lower case.
    for (const auto& system : kSystemKeywords) {
        members.erase(std::string(system.keyword));
        if (flags.*system.flag)
            members[std::string(system.keyword)] = true;
    }
    // An explicit object keeps the result {} when there are no keywords; a default Json would be
    // null.
    Json object = Json::object();
    for (const auto& [name, value] : members)
        object[name] = value;
    return object;
}

ProviderResult<void> validate_folder_name(std::string_view name) {
    // The limit counts bytes, not characters: 127 two-byte letters (254 bytes) fit, 128 (256
    // bytes) don't.
    if (name.size() > 255 || wire::is_blank(name) || wire::has_control(name))
        return transport::protocol_failure("Enter a valid folder name of at most 255 bytes");
    return {};
}

// The match is exact and case-sensitive, so "Inbox" gives no role. An unknown role and an absent
// one both return nullopt, and the caller can't tell them apart.
std::optional<contracts::model::FolderRole> folder_role_from_jmap(
    const std::optional<std::string>& role) {
    using contracts::model::FolderRole;
    if (!role)
        return std::nullopt;
    static constexpr std::pair<std::string_view, FolderRole> kRoles[] = {
        {"inbox", FolderRole::Inbox}, {"drafts", FolderRole::Drafts},
        {"sent", FolderRole::Sent},   {"junk", FolderRole::Junk},
        {"trash", FolderRole::Trash}, {"archive", FolderRole::Archive},
        {"all", FolderRole::All},
    };
    for (const auto& [text, value] : kRoles)
        if (*role == text)
            return value;
    return std::nullopt;
}

contracts::model::Flags flags_from_keywords(const wire::FlagMap& keywords) {
    contracts::model::Flags flags;
    for (const auto& system : kSystemKeywords) {
        auto it = keywords.find(std::string(system.keyword));
        // A keyword that is present but false counts as not set, the same as a missing one.
        flags.*system.flag = it != keywords.end() && it->second;
    }
    return flags;
}

// Complements flags_from_keywords: set keywords outside the system table are returned here with
// their spelling unchanged, and system ones are left out because the flags already carry them.
std::vector<std::string> other_keywords(const wire::FlagMap& keywords) {
    std::vector<std::string> out;
    for (const auto& [name, set] : keywords) {
        if (!set)
            continue;
        bool system = false;
        for (const auto& s : kSystemKeywords)
            system = system || s.keyword == name;
        if (!system)
            out.push_back(name);
    }
    return out;
}

// The account is compared first, so a reference from another account reports PermissionDenied even
// when its ID is malformed too. After that the ID must be 1 to 255 bytes without control
// characters.
ProviderResult<void> check_remote_id(LocalId account, const RemoteRef& ref) {
    if (ref.account_id != account)
        return std::unexpected(
            ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
    if (ref.remote_id.empty() || ref.remote_id.size() > 255 || wire::has_control(ref.remote_id))
        return transport::protocol_failure("Invalid remote item ID");
    return {};
}

bool is_valid_envelope_address(std::string_view address) {
    return !address.empty() && address.find('@') != std::string_view::npos &&
           !wire::has_control(address) && !wire::has_outer_white_space(address);
}

// Keeps order and duplicates and doesn't validate the IDs; check_remote_id does that for a single
// reference.
std::vector<RemoteRef> collect_id_entries(const std::vector<std::string>& ids, LocalId account) {
    std::vector<RemoteRef> out;
    out.reserve(ids.size());
    for (const auto& id : ids)
        out.push_back(RemoteRef{account, id, std::nullopt});
    return out;
}

std::vector<contracts::model::AttachmentMeta> attachments_from_parts(
    const std::vector<wire::WirePart>& parts) {
    std::vector<contracts::model::AttachmentMeta> out;
    for (const auto& part : parts) {
        // A part without an ID is skipped, so the result can be shorter than the input and its
        // indexes needn't match those of the parts.
        if (!part.part_id)
            continue;
        out.push_back(contracts::model::AttachmentMeta{*part.part_id, part.name, part.type,
                                                       part.size, part.cid, std::nullopt});
    }
    return out;
}

RemoteRef new_text_entry(LocalId account, std::string_view remote_id) {
    return RemoteRef{account, std::string(remote_id), std::nullopt};
}

Json email_properties() {
    return Json::array({"id", "blobId", "threadId", "mailboxIds", "keywords", "size", "receivedAt",
                        "messageId", "from", "to", "cc", "bcc", "replyTo", "subject", "sentAt",
                        "hasAttachment", "preview", "attachments"});
}

// A subset of email_properties, without the address, subject, preview and attachment list members.
Json record_properties() {
    return Json::array({"id", "blobId", "threadId", "mailboxIds", "keywords", "size", "receivedAt",
                        "hasAttachment"});
}

// These are the names listed_messages reads; a field added there must be requested here as well,
// or it stays unset.
Json listed_properties() {
    return Json::array({"id", "messageId", "receivedAt", "size", "subject", "from"});
}

namespace {

// A missing member and one that isn't a string both give an empty view. Otherwise the view points
// into the object's own string, so it is valid only while that object lives unchanged.
std::string_view text_member(const Json& object, std::string_view name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return {};
    return found->get_ref<const std::string&>();
}

}  // namespace

// Lenient, unlike decode_list: an answer without a usable list gives an empty map, a record
// without an ID is skipped, and an unreadable field keeps its default while the rest of the record
// is kept.
std::map<std::string, contracts::provider::ListedMessage> listed_messages(const Json& answer) {
    std::map<std::string, contracts::provider::ListedMessage> out;
    const auto list = answer.is_object() ? answer.find("list") : answer.end();
    if (!answer.is_object() || list == answer.end() || !list->is_array())
        return out;
    for (const auto& email : *list) {
        if (!email.is_object() || text_member(email, "id").empty())
            continue;
        contracts::provider::ListedMessage listed;
        // Only the first message ID is used: ["a", "b"] gives "a".
        if (const auto ids = email.find("messageId");
            ids != email.end() && ids->is_array() && !ids->empty() && ids->front().is_string())
            listed.message_id = ids->front().get<std::string>();
        // Parsing and formatting again brings the date into one uniform text form; a date that
        // doesn't parse leaves the field untouched.
        if (auto received = contracts::json::parse_rfc3339(text_member(email, "receivedAt")))
            listed.received = contracts::json::format_rfc3339(*received);
        // The unsigned test rejects negative and fractional numbers, so -1 or 1.5 never reaches
        // the conversion.
        if (const auto size = email.find("size"); size != email.end() && size->is_number_unsigned())
            listed.size = size->get<std::uint64_t>();
        listed.subject = contracts::support::shown_text(text_member(email, "subject"));
        if (const auto from = email.find("from");
            from != email.end() && from->is_array() && !from->empty() && from->front().is_object())
            listed.sender = contracts::provider::listed_sender(text_member(from->front(), "name"),
                                                               text_member(from->front(), "email"));
        // emplace doesn't overwrite, so the first record wins if an ID appears twice.
        out.emplace(std::string(text_member(email, "id")), std::move(listed));
    }
    return out;
}

Json json_string_from_display(contracts::model::Timestamp instant) {
    return Json(contracts::json::format_rfc3339(instant));
}

// Starting from an array makes empty input give [] and not null. Order and duplicates are kept.
Json json_string_array(const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const auto& t : texts)
        out.push_back(t);
    return out;
}

// The set has already removed duplicates, and its sorted order becomes the order of the array.
Json json_string_array_from_set(const std::set<std::string>& texts) {
    Json out = Json::array();
    for (const auto& t : texts)
        out.push_back(t);
    return out;
}

std::optional<std::string> encode_inventory_cursor(bool has_next, std::string_view mailbox_id,
                                                   std::string_view query_state,
                                                   std::uint64_t next_position) {
    if (!has_next)
        return std::nullopt;
    // The position of each element is the format: mailbox, query state, next position, for example
    // ["m1", "s7", 50]. decode_inventory_cursor reads them by index, so both must change together.
    Json cursor = Json::array({std::string(mailbox_id), std::string(query_state), next_position});
    return contracts::json::to_text(cursor);
}

// Accepts only an array of exactly two strings and an unsigned number; ["m1", "s7"] and ["m1",
// "s7", -1] both fail. It doesn't check whether the mailbox or state is still current.
ProviderResult<InventoryCursor> decode_inventory_cursor(std::string_view text) {
    auto value = contracts::json::parse_value(text);
    if (!value || !value->is_array() || value->size() != 3 || !(*value)[0].is_string() ||
        !(*value)[1].is_string() || !(*value)[2].is_number_unsigned())
        return transport::protocol_failure("Invalid migration cursor");
    return InventoryCursor{(*value)[0].get<std::string>(), (*value)[1].get<std::string>(),
                           (*value)[2].get<std::uint64_t>()};
}

std::string encode_inventory_changes(const InventoryChanges& changes) {
    return contracts::json::to_text(
        Json::object({{"mailbox", changes.mailbox_id}, {"email_state", changes.email_state}}));
}

std::optional<InventoryChanges> decode_inventory_changes(std::string_view text) {
    auto value = contracts::json::parse_value(text);
    // Exactly two members, together with the two lookups below, rules out extra names. Bad text
    // returns nullopt here, where the paging cursor returns an error. An empty mailbox is refused,
    // but an empty state is accepted.
    if (!value || !value->is_object() || value->size() != 2)
        return std::nullopt;
    const auto mailbox = value->find("mailbox");
    const auto state = value->find("email_state");
    if (mailbox == value->end() || state == value->end() || !mailbox->is_string() ||
        !state->is_string() || mailbox->get_ref<const std::string&>().empty())
        return std::nullopt;
    return InventoryChanges{mailbox->get<std::string>(), state->get<std::string>()};
}

ProviderError malformed_records(const wire::DecodeFailure& failure) {
    std::string shown = wire::truncate_chars(failure.path.text(), 120);
    // The member name is added after the path was shortened, so the shortening can't cut it off.
    // It is shown only if it consists of ASCII letters, digits and underscores; a name such as
    // "a/b" is left out and the message ends with the path.
    if (failure.kind == wire::FailureKind::MissingMember) {
        bool plain = !failure.member.empty();
        for (unsigned char c : failure.member)
            plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '_');
        if (plain)
            shown += "." + failure.member;
    }
    return ProviderError::protocol("JMAP returned malformed records at " + shown);
}

namespace {

// All or nothing: the first record that fails to decode ends the call and the records before it
// are dropped. R is named by the caller because it can't be deduced from the arguments; decode
// takes an element and its path and returns the record or a DecodeFailure.
template <class R, class F>
ProviderResult<std::vector<R>> decode_list(const Json& answer, F decode) {
    if (!answer.is_object() || !answer.contains("list"))
        return transport::protocol_failure("JMAP result list is missing");
    const Json& list = answer.at("list");
    const wire::FailurePath root;
    if (!list.is_array())
        return std::unexpected(malformed_records(wire::DecodeFailure{
            root, wire::FailureKind::WrongType, {}, "invalid type, expected a sequence"}));
    std::vector<R> out;
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The index goes into the path, so an error in the third record points at index 2.
        auto record = decode(list[i], root.with_index(i));
        if (!record)
            return std::unexpected(malformed_records(record.error()));
        out.push_back(std::move(*record));
    }
    return out;
}

}  // namespace

ProviderResult<std::vector<wire::WireEmail>> decode_email_list(const Json& answer) {
    return decode_list<wire::WireEmail>(answer, wire::decode_email);
}

ProviderResult<std::vector<wire::WireMailbox>> decode_mailbox_list(const Json& answer) {
    return decode_list<wire::WireMailbox>(answer, wire::decode_mailbox);
}

ProviderResult<std::vector<wire::WireIdentity>> decode_identity_list(const Json& answer) {
    return decode_list<wire::WireIdentity>(answer, wire::decode_identity);
}

// Looks up the entry under the creation ID the caller used in its request. A missing or non-object
// "created" and an absent ID all end in the same error. The entry is copied out without a check of
// its shape.
ProviderResult<Json> require_created_import(const Json& answer, std::string_view creation_id) {
    if (answer.is_object()) {
        auto created = answer.find("created");
        if (created != answer.end() && created->is_object()) {
            auto entry = created->find(std::string(creation_id));
            if (entry != created->end())
                return *entry;
        }
    }
    return transport::protocol_failure("Import returned no created message");
}

ProviderResult<std::uint64_t> require_inventory_total(const Json& answer) {
    if (answer.is_object()) {
        auto total = answer.find("total");
        // Zero is a valid total; a missing, negative or fractional one is an error, never treated
        // as zero.
        if (total != answer.end() && total->is_number_unsigned())
            return total->get<std::uint64_t>();
    }
    return transport::protocol_failure("Migration inventory total missing");
}

// Reads the array of strings under the given name, keeping order and duplicates. An empty array
// succeeds with an empty vector, whereas a missing member is an error.
ProviderResult<std::vector<std::string>> result_field(const Json& value, std::string_view name) {
    if (!value.is_object() || !value.contains(std::string(name)))
        return transport::protocol_failure("JMAP ID list is missing");
    const Json& list = value.at(std::string(name));
    if (!list.is_array())
        return transport::protocol_failure("Malformed JMAP ID list");
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        // One item that isn't a string rejects the whole list, so the caller never works with a
        // partial set of IDs.
        if (!item.is_string())
            return transport::protocol_failure("Malformed JMAP ID list");
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace quillmere::jmap::mail
