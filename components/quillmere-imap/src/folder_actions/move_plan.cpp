#include <openssl/rand.h>

#include <array>

#include "folder_actions/helpers.hpp"
#include "quillmere/contracts/json/reader.hpp"
#include "quillmere/contracts/json/writer.hpp"
#include "quillmere/imap/folder_actions.hpp"
#include "text/text_rules.hpp"

namespace quillmere::imap::folder_actions {

namespace {

namespace json = contracts::json;

constexpr std::array<std::string_view, 6> kPlanMembers = {"version", "source",    "target",
                                                          "trash",   "delimiter", "witnesses"};

bool read_witnesses(json::Reader& r, std::vector<MoveWitness>& out) {
    if (!r.begin_array())
        return false;
    while (true) {
        auto more = r.next_element();
        if (!more)
            return false;
        if (!*more)
            break;
        if (!r.begin_array())
            return false;
        MoveWitness w;
        for (int i = 0; i < 3; ++i) {
            auto next = r.next_element();
            if (!next || !*next)
                return false;
            if (i < 2) {
                auto s = r.read_string();
                if (!s)
                    return false;
                (i == 0 ? w.before : w.after) = std::move(*s);
            } else {
                auto n = r.read_unsigned(0xffffffffu, "u32");
                if (!n)
                    return false;
                w.uidvalidity = static_cast<std::uint32_t>(*n);
            }
        }
        auto extra = r.next_element();
        if (!extra || *extra || !r.end_array())
            return false;
        out.push_back(std::move(w));
    }
    return r.end_array().has_value();
}

bool read_plan_member(json::Reader& r, std::size_t index, MovePlan& plan) {
    if (index == 0) {
        auto n = r.read_unsigned(255, "u8");
        if (!n)
            return false;
        plan.version = static_cast<std::uint8_t>(*n);
        return true;
    }
    if (index == 5) {
        return read_witnesses(r, plan.witnesses);
    }
    auto s = r.read_string();
    if (!s)
        return false;
    std::string* slots[] = {nullptr, &plan.source, &plan.target, &plan.trash, &plan.delimiter};
    *slots[index] = std::move(*s);
    return true;
}

std::optional<MovePlan> read_plan(std::string_view text) {
    json::Reader r(text);
    MovePlan plan;
    auto form = r.begin_record("MovePlan");
    if (!form)
        return std::nullopt;
    if (*form == json::Form::Object) {
        std::array<bool, 6> seen{};
        while (true) {
            auto key = r.next_key();
            if (!key)
                return std::nullopt;
            if (!*key)
                break;
            if (!r.colon())
                return std::nullopt;
            std::size_t index = kPlanMembers.size();
            for (std::size_t i = 0; i < kPlanMembers.size(); ++i) {
                if (kPlanMembers[i] == **key)
                    index = i;
            }
            if (index == kPlanMembers.size() || seen[index] || !read_plan_member(r, index, plan)) {
                return std::nullopt;
            }
            seen[index] = true;
        }
        for (bool s : seen) {
            if (!s)
                return std::nullopt;
        }
        if (!r.end_object())
            return std::nullopt;
    } else if (*form == json::Form::Array) {
        for (std::size_t i = 0; i < kPlanMembers.size(); ++i) {
            auto more = r.next_element();
            if (!more || !*more || !read_plan_member(r, i, plan))
                return std::nullopt;
        }
        auto extra = r.next_element();
        if (!extra || *extra || !r.end_array())
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!r.finish())
        return std::nullopt;
    return plan;
}

}  // namespace

// The parts before and after the last occurrence of `separator`.
std::optional<std::pair<std::string_view, std::string_view>> split_once(
    std::string_view text, std::string_view separator) {
    const std::size_t at = text.rfind(separator);
    if (at == std::string_view::npos || separator.empty()) {
        return std::nullopt;
    }
    return std::pair(text.substr(0, at), text.substr(at + separator.size()));
}

bool starts_with_pair(std::string_view text, std::string_view first, std::string_view second) {
    return text.size() >= first.size() + second.size() && text.starts_with(first) &&
           text.substr(first.size()).starts_with(second);
}

bool in_tree(std::string_view name, std::string_view root, std::string_view delimiter) {
    return name == root || starts_with_pair(name, root, delimiter);
}

std::string write_move_plan(const MovePlan& plan) {
    json::Writer w;
    w.begin_object();
    w.key("version");
    w.unsigned_integer(plan.version);
    w.key("source");
    w.string(plan.source);
    w.key("target");
    w.string(plan.target);
    w.key("trash");
    w.string(plan.trash);
    w.key("delimiter");
    w.string(plan.delimiter);
    w.key("witnesses");
    w.begin_array();
    for (const MoveWitness& witness : plan.witnesses) {
        w.begin_array();
        w.string(witness.before);
        w.string(witness.after);
        w.unsigned_integer(witness.uidvalidity);
        w.end_array();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

Result<void> validate_folder_reference(contracts::identity::LocalId account,
                                       const contracts::identity::RemoteRef& reference) {
    if (reference.account_id != account) {
        return std::unexpected(
            ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
    }
    if (reference.remote_id.empty() || text::has_control(reference.remote_id)) {
        return std::unexpected(ProviderError::protocol("Invalid IMAP reference"));
    }
    return {};
}

Result<MovePlan> parse_move_plan(contracts::identity::LocalId account,
                                 const contracts::identity::RemoteRef& folder) {
    if (auto valid = validate_folder_reference(account, folder); !valid) {
        return std::unexpected(valid.error());
    }
    const auto conflict = [] { return std::unexpected(ProviderError::conflict()); };
    if (!folder.remote_rev) {
        return conflict();
    }
    auto plan = read_plan(*folder.remote_rev);
    if (!plan) {
        return conflict();
    }
    const MovePlan& p = *plan;
    if ((p.version != 1 && p.version != 2) || p.source != folder.remote_id || p.delimiter.empty() ||
        p.witnesses.empty()) {
        return conflict();
    }
    if (p.version == 1) {
        if (!starts_with_pair(p.target, p.trash, p.delimiter) ||
            p.target.find(kRelocationMarker) == std::string::npos) {
            return conflict();
        }
    } else {
        auto source_parent = split_once(p.source, p.delimiter);
        auto target_parent = split_once(p.target, p.delimiter);
        const std::string_view a = source_parent ? source_parent->first : std::string_view();
        const std::string_view b = target_parent ? target_parent->first : std::string_view();
        if (a != b || source_parent.has_value() != target_parent.has_value()) {
            return conflict();
        }
    }
    if (p.target.empty() || text::has_control(p.target)) {
        return conflict();
    }
    bool top = false;
    for (const MoveWitness& w : p.witnesses) {
        top = top || (w.before == p.source && w.after == p.target);
        if (w.uidvalidity == 0 || !in_tree(w.before, p.source, p.delimiter) ||
            w.after != p.target + w.before.substr(p.source.size())) {
            return conflict();
        }
    }
    if (!top) {
        return conflict();
    }
    return std::move(*plan);
}

Uint128 random_suffix() {
    std::uint64_t halves[2] = {0, 0};
    RAND_bytes(reinterpret_cast<unsigned char*>(halves), sizeof halves);
    return (static_cast<Uint128>(halves[1]) << 64) | halves[0];
}

std::string hex128(Uint128 value) {
    std::string out(32, '0');
    for (int i = 31; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = "0123456789abcdef"[static_cast<unsigned>(value & 15)];
        value >>= 4;
    }
    return out;
}

}  // namespace quillmere::imap::folder_actions
