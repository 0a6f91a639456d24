#pragma once

// The two answers whose JSON belongs to the IPC layer: the availability of a browser sign-in
// and the result of an account probe. Both are records of the core's answers; every member is
// always written, an absent optional as null.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/ipc/rejection.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/support/account_settings.hpp"

namespace quillmere::contracts::ipc {

// Answer of both google_availability and microsoft_availability.
struct GoogleAvailability {
    bool available = false;
    std::optional<std::string> detail;  // why it is not available, for display

    friend bool operator==(const GoogleAvailability&, const GoogleAvailability&) = default;
};

// {"available":...,"detail":...}
std::string google_availability_json(const GoogleAvailability& availability);
// The value as compact JSON text, or the rejection unchanged.
InvokeAnswer write_google_availability(std::expected<GoogleAvailability, Rejection> result);

// Answer of account_probe and account_probe_source. The settings are nested, not flattened.
struct ProbeResult {
    model::AccountKind kind = model::AccountKind::Imap;
    support::AccountSettings settings;
    std::optional<std::string> suggested_username;
    std::vector<std::string> needs;  // what the user must still give, e.g. "password"

    friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// {"kind":...,"settings":{...},"suggested_username":...,"needs":[...]}
std::string write_probe_result(const ProbeResult& result);

}  // namespace quillmere::contracts::ipc
