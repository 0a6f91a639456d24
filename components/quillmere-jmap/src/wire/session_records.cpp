/*
 * Decodes the session object, its accounts and the autoconfig document, reporting the first fault
 * as plain text without a path. The record decoders walk the keys in sorted order, pass over names
 * they do not know and note the required ones as they are read. Missing members are looked for
 * only after that walk, so a wrong type in a present member is reported first. decode_session
 * hands its accounts to decode_accounts, which decodes them one by one.
 */
#include "wire/session_records.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace quillmere::jmap::wire {

namespace {

// Words the fault as the record decoders do, through describe_json, but names no member: an apiUrl
// of 5 gives "invalid type: integer `5`, expected a string".
std::unexpected<std::string> invalid(const Json& v, std::string_view expected) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}", describe_json(v), expected));
}

std::unexpected<std::string> missing(std::string_view name) {
    return std::unexpected(fmt::format("missing field `{}`", name));
}

std::expected<std::string, std::string> text_of(const Json& v) {
    if (!v.is_string())
        return invalid(v, "a string");
    return v.get<std::string>();
}

// Keeps the values as raw JSON without checking them. No entry can fail, so the order of the walk
// does not matter and the keys are not sorted.
std::expected<std::map<std::string, Json>, std::string> value_map(const Json& v) {
    if (!v.is_object())
        return invalid(v, "a map");
    std::map<std::string, Json> out;
    for (auto it = v.begin(); it != v.end(); ++it)
        out.insert_or_assign(it.key(), it.value());
    return out;
}

// Walks sorted keys because a value here can fail, and the order decides which fault is reported.
std::expected<std::map<std::string, std::string>, std::string> text_map(const Json& v) {
    if (!v.is_object())
        return invalid(v, "a map");
    std::map<std::string, std::string> out;
    for (const auto& key : sorted_keys(v)) {
        auto text = text_of(v.at(key));
        if (!text)
            return std::unexpected(text.error());
        out.insert_or_assign(key, std::move(*text));
    }
    return out;
}

// Takes only the object form; an array is a wrong type here, unlike in the mail records.
std::expected<WireAccount, std::string> decode_account(const Json& v) {
    if (!v.is_object())
        return invalid(v, "struct WireAccount");
    WireAccount account;
    // Presence is tracked apart from the values, since an empty capability map or a false
    // isReadOnly looks the same as one that was never given.
    bool has_caps = false;
    bool has_read_only = false;
    for (const auto& key : sorted_keys(v)) {
        const Json& member = v.at(key);
        if (key == "accountCapabilities") {
            auto caps = value_map(member);
            if (!caps)
                return std::unexpected(caps.error());
            account.account_capabilities = std::move(*caps);
            has_caps = true;
        } else if (key == "isReadOnly") {
            if (!member.is_boolean())
                return invalid(member, "a boolean");
            account.is_read_only = member.get<bool>();
            has_read_only = true;
        }
    }
    if (!has_caps)
        return missing("accountCapabilities");
    if (!has_read_only)
        return missing("isReadOnly");
    return account;
}

}  // namespace

// An empty object gives an empty map, but one account that does not decode fails them all.
std::expected<std::map<std::string, WireAccount>, std::string> decode_accounts(const Json& value) {
    if (!value.is_object())
        return invalid(value, "a map");
    std::map<std::string, WireAccount> out;
    for (const auto& key : sorted_keys(value)) {
        auto account = decode_account(value.at(key));
        if (!account)
            return std::unexpected(account.error());
        out.insert_or_assign(key, std::move(*account));
    }
    return out;
}

std::expected<WireSession, std::string> decode_session(const Json& value) {
    if (!value.is_object())
        return invalid(value, "struct WireSession");
    // The position of a name here ties together the branches below, texts and seen. The first
    // three hold structured values and the rest plain text, so a new or moved name has to be
    // carried through all of them.
    constexpr std::array<std::string_view, 8> kNames{
        "capabilities", "accounts",    "primaryAccounts", "apiUrl",
        "uploadUrl",    "downloadUrl", "eventSourceUrl",  "state"};
    WireSession session;
    std::array<bool, 8> seen{};
    // Points into the local session, which stays in place until the walk is over. The three null
    // entries are not dereferenced, because indexes 0 to 2 take their own branches.
    std::array<std::string*, 8> texts{nullptr,
                                      nullptr,
                                      nullptr,
                                      &session.api_url,
                                      &session.upload_url,
                                      &session.download_url,
                                      &session.event_source_url,
                                      &session.state};
    for (const auto& key : sorted_keys(value)) {
        const Json& member = value.at(key);
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            if (kNames[i] != key)
                continue;
            if (i == 0) {
                auto caps = value_map(member);
                if (!caps)
                    return std::unexpected(caps.error());
                session.capabilities = std::move(*caps);
            } else if (i == 1) {
                auto accounts = decode_accounts(member);
                if (!accounts)
                    return std::unexpected(accounts.error());
                session.accounts = std::move(*accounts);
            } else if (i == 2) {
                auto primary = text_map(member);
                if (!primary)
                    return std::unexpected(primary.error());
                session.primary_accounts = std::move(*primary);
            } else {
                auto text = text_of(member);
                if (!text)
                    return std::unexpected(text.error());
                *texts[i] = std::move(*text);
            }
            seen[i] = true;
        }
    }
    // All eight names are required, and the first missing one in kNames order is reported: an
    // empty object gives "missing field `capabilities`".
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (!seen[i])
            return missing(kNames[i]);
    return session;
}

std::expected<Autoconfig, std::string> decode_autoconfig(const Json& value) {
    if (!value.is_object())
        return invalid(value, "struct Autoconfig");
    Autoconfig config;
    bool has_provider = false, has_url = false, has_auth = false;
    // Null clears the field and counts as success, so for the four members read this way null and
    // absence mean the same.
    auto optional_text = [](const Json& v,
                            std::optional<std::string>& out) -> std::expected<void, std::string> {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        if (!v.is_string())
            return invalid(v, "a string");
        out = v.get<std::string>();
        return {};
    };
    for (const auto& key : sorted_keys(value)) {
        const Json& member = value.at(key);
        // Starts out as success, so unknown keys and the branches that return their own errors
        // pass the check at the end of the loop.
        std::expected<void, std::string> done;
        if (key == "provider") {
            auto text = text_of(member);
            if (!text)
                return std::unexpected(text.error());
            config.provider = std::move(*text);
            has_provider = true;
        } else if (key == "jmap_session_url") {
            auto text = text_of(member);
            if (!text)
                return std::unexpected(text.error());
            config.jmap_session_url = std::move(*text);
            has_url = true;
        } else if (key == "auth") {
            if (!member.is_array())
                return invalid(member, "a sequence");
            // An empty array still counts as present and leaves no entries; one entry that is not
            // a string fails the document.
            config.auth.clear();
            for (const auto& entry : member) {
                auto text = text_of(entry);
                if (!text)
                    return std::unexpected(text.error());
                config.auth.push_back(std::move(*text));
            }
            has_auth = true;
        } else if (key == "meet_api") {
            done = optional_text(member, config.meet_api);
        } else if (key == "portal_url") {
            done = optional_text(member, config.portal_url);
        } else if (key == "caldav_url") {
            done = optional_text(member, config.caldav_url);
        } else if (key == "carddav_url") {
            done = optional_text(member, config.carddav_url);
        }
        if (!done)
            return std::unexpected(done.error());
    }
    // With several members missing, provider is reported before jmap_session_url, and that before
    // auth.
    if (!has_provider)
        return missing("provider");
    if (!has_url)
        return missing("jmap_session_url");
    if (!has_auth)
        return missing("auth");
    return config;
}

}  // namespace quillmere::jmap::wire
