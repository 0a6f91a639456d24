#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::contracts::model {

// The kind of an account. The position is what a provider's `kind` answers and the order of
// registration; the JSON form is the variant name exactly.
enum class AccountKind : std::uint8_t {
    Tarvexo,
    ExchangeEws,
    MicrosoftGraph,
    Imap,
    CalDav,
    Pop3,
    Gmail,
    Local,
};

inline constexpr std::array<AccountKind, 8> kAccountKinds = {
    AccountKind::Tarvexo, AccountKind::ExchangeEws, AccountKind::MicrosoftGraph, AccountKind::Imap,
    AccountKind::CalDav,  AccountKind::Pop3,        AccountKind::Gmail,          AccountKind::Local,
};

constexpr std::string_view account_kind_name(AccountKind kind) {
    switch (kind) {
        case AccountKind::Tarvexo:
            return "Tarvexo";
        case AccountKind::ExchangeEws:
            return "ExchangeEws";
        case AccountKind::MicrosoftGraph:
            return "MicrosoftGraph";
        case AccountKind::Imap:
            return "Imap";
        case AccountKind::CalDav:
            return "CalDav";
        case AccountKind::Pop3:
            return "Pop3";
        case AccountKind::Gmail:
            return "Gmail";
        case AccountKind::Local:
            return "Local";
    }
    return "";
}

// Exact, case-sensitive match of a variant name.
constexpr std::optional<AccountKind> account_kind_from_name(std::string_view name) {
    for (AccountKind kind : kAccountKinds) {
        if (account_kind_name(kind) == name) {
            return kind;
        }
    }
    return std::nullopt;
}

}  // namespace quillmere::contracts::model
