/*
 * Small independent rules on JSON values and text: prefix tests, reading a local id, filtering
 * reminders and recognising our own `clientData` entries. Only the id reader can fail, and it
 * names the type it met.
 */
#include "quillmere/gmail/lib.hpp"

namespace quillmere::gmail::lib {

namespace {

// `read_local_id` calls this for non-strings only, so strings have no case of their own and the
// default is there for objects.
contracts::json::Unexpected describe(const Json& value) {
    using contracts::json::Unexpected;
    switch (value.type()) {
        case Json::value_t::null:
            return Unexpected::null();
        case Json::value_t::boolean:
            return Unexpected::boolean(value.get<bool>());
        case Json::value_t::number_unsigned:
            return Unexpected::unsigned_integer(value.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return Unexpected::signed_integer(value.get<std::int64_t>());
        case Json::value_t::number_float:
            return Unexpected::floating(value.get<double>());
        case Json::value_t::array:
            return Unexpected::sequence();
        default:
            return Unexpected::map();
    }
}

}  // namespace

// An empty list matches nothing, while an empty prefix matches every text.
bool starts_with_any(std::string_view text, const std::vector<std::string>& prefixes) {
    for (const std::string& prefix : prefixes) {
        if (text.starts_with(prefix))
            return true;
    }
    return false;
}

std::expected<LocalId, contracts::json::Error> read_local_id(const Json& value) {
    if (!value.is_string())
        return std::unexpected(contracts::json::invalid_type(describe(value), "a string"));
    auto id = LocalId::parse(value.get_ref<const std::string&>());
    if (!id)
        return std::unexpected(contracts::json::custom_error(id.error()));
    return *id;
}

}  // namespace quillmere::gmail::lib

namespace quillmere::gmail::calendar {

// Reminders keep their order, and one without a readable `method` is kept.
std::vector<Json> drop_popup_reminders(const std::vector<Json>& reminders) {
    std::vector<Json> kept;
    kept.reserve(reminders.size());
    for (const Json& reminder : reminders) {
        if (reminder.is_object()) {
            const auto method = reminder.find("method");
            if (method != reminder.end() && method->is_string() &&
                method->get_ref<const std::string&>() == "popup")
                continue;
        }
        kept.push_back(reminder);
    }
    return kept;
}

}  // namespace quillmere::gmail::calendar

namespace quillmere::gmail::contacts {

bool is_foreign_client_data(const Json& entry) {
    // Entries that cannot be read count as foreign, so `vcard_to_person` preserves them instead of
    // dropping what it does not understand.
    if (!entry.is_object())
        return true;
    const auto key = entry.find("key");
    if (key == entry.end() || !key->is_string())
        return true;
    const auto& text = key->get_ref<const std::string&>();
    // These names have to agree with `kCardKey` and `kUidKey`: an own entry not recognised here
    // would be copied beside its replacement on every update.
    return text != "quillmere.vcard" && text != "quillmere.uid";
}

}  // namespace quillmere::gmail::contacts
