#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::migration {

// The kind of data a collection or item holds. The order is the order of `RunView::kinds`.
enum class DataKind : std::uint8_t { Mail, Calendar, Contacts, Tasks };

inline constexpr std::array<DataKind, 4> kDataKinds = {DataKind::Mail, DataKind::Calendar,
                                                       DataKind::Contacts, DataKind::Tasks};

// "mail", "calendar", "contacts", "tasks": the JSON form and the journal's `kind` text.
constexpr std::string_view data_kind_text(DataKind kind) {
    switch (kind) {
        case DataKind::Mail:
            return "mail";
        case DataKind::Calendar:
            return "calendar";
        case DataKind::Contacts:
            return "contacts";
        case DataKind::Tasks:
            return "tasks";
    }
    return "";
}

// Exactly one of the four lower-case texts.
constexpr std::optional<DataKind> data_kind_from_text(std::string_view text) {
    for (DataKind kind : kDataKinds) {
        if (data_kind_text(kind) == text)
            return kind;
    }
    return std::nullopt;
}

}  // namespace quillmere::contracts::migration

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::DataKind> {
    using DataKind = quillmere::contracts::migration::DataKind;
    static constexpr auto enumeration = json::enumeration<DataKind>(
        "DataKind", json::variant("mail", DataKind::Mail),
        json::variant("calendar", DataKind::Calendar),
        json::variant("contacts", DataKind::Contacts), json::variant("tasks", DataKind::Tasks));
};
