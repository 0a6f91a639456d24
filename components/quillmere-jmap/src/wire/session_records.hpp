/*
 * Holds the decoded shapes of a JMAP session object and of an autoconfig record, which the decode
 * functions below fill from an already parsed Json value, giving either the whole record or a text
 * that says what was wrong.
 */
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire/records.hpp"

namespace quillmere::jmap::wire {

struct WireAccount {
    std::map<std::string, Json> account_capabilities;
    bool is_read_only = false;
};

struct WireSession {
    std::map<std::string, Json> capabilities;
    std::map<std::string, WireAccount> accounts;
    // Keyed by capability, with an account id as the value; `accounts` is keyed by that account
    // id, so finding a primary account takes two lookups.
    std::map<std::string, std::string> primary_accounts;
    std::string api_url;
    std::string upload_url;
    std::string download_url;
    std::string event_source_url;
    std::string state;
};

struct Autoconfig {
    std::string provider;
    std::string jmap_session_url;
    std::vector<std::string> auth;
    // Absence is a value of its own for these four; the members above have no such state.
    std::optional<std::string> meet_api;
    std::optional<std::string> portal_url;
    std::optional<std::string> caldav_url;
    std::optional<std::string> carddav_url;
};

// Shape checks only; the failure is a diagnostic text ("missing field `apiUrl`"), which the
// callers replace by their own message.
std::expected<WireSession, std::string> decode_session(const Json& value);
std::expected<std::map<std::string, WireAccount>, std::string> decode_accounts(const Json& value);
std::expected<Autoconfig, std::string> decode_autoconfig(const Json& value);

}  // namespace quillmere::jmap::wire
