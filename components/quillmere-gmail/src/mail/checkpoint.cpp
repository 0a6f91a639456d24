/*
 * Turns a mail sync checkpoint into JSON and back, and decides whether a stored one still fits the
 * sync being asked for. write_checkpoint makes an object; read_checkpoint takes that object or an
 * array of the same members by position, and sends both through read_member, which picks a reader
 * by index. A reader answers false for a bad value and read_checkpoint turns that into a protocol
 * error, so a half-filled checkpoint is not handed out.
 */
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/gmail/sync.hpp"

namespace quillmere::gmail::mail {

namespace {

std::unexpected<ProviderError> invalid_checkpoint() {
    return std::unexpected(ProviderError::protocol(kInvalidMailCheckpoint));
}

Json ids_json(const IdSet& ids) {
    Json out = Json::array();
    for (const std::string& id : ids)
        out.push_back(id);
    return out;
}

bool read_text(const Json& value, std::string& out) {
    if (!value.is_string())
        return false;
    out = value.get<std::string>();
    return true;
}

// Ids read before a bad element stay in `out`, so a caller must drop the set on false, as
// read_checkpoint and read_baseline do.
bool read_ids(const Json& value, IdSet& out) {
    if (!value.is_array())
        return false;
    for (const Json& id : value) {
        if (!id.is_string())
            return false;
        out.insert(id.get<std::string>());
    }
    return true;
}

// Null is a valid value and leaves `out` untouched; read_page, read_after and read_cutoff treat it
// the same way, matching the nulls write_checkpoint puts out for empty members.
bool read_window(const Json& value, std::optional<std::uint16_t>& out) {
    if (value.is_null())
        return true;
    if (!value.is_number_integer())
        return false;
    // The range is checked in the number's own signedness before narrowing: 65536 and -1 are both
    // refused here, where a bare cast would turn them into 0 and 65535.
    const bool fits = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= 65'535
                          : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65'535;
    if (!fits)
        return false;
    out = static_cast<std::uint16_t>(value.get<std::int64_t>());
    return true;
}

bool read_page(const Json& value, std::optional<std::string>& out) {
    if (value.is_null())
        return true;
    if (!value.is_string())
        return false;
    out = value.get<std::string>();
    return true;
}

bool read_after(const Json& value, std::optional<std::int64_t>& out) {
    if (value.is_null())
        return true;
    if (value.is_number_unsigned()) {
        // A value above INT64_MAX, such as 9223372036854775808, has no signed form and is refused
        // instead of wrapping to a negative number.
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return false;
        out = static_cast<std::int64_t>(value.get<std::uint64_t>());
        return true;
    }
    if (!value.is_number_integer())
        return false;
    out = value.get<std::int64_t>();
    return true;
}

bool read_cutoff(const Json& value, std::optional<model::Timestamp>& out) {
    if (value.is_null())
        return true;
    if (!value.is_string())
        return false;
    auto parsed = contracts::json::parse_rfc3339(value.get_ref<const std::string&>());
    if (!parsed)
        return false;
    out = *parsed;
    return true;
}

// Member `index` of the declaration order into `checkpoint`.
bool read_member(std::size_t index, const Json& value, Checkpoint& checkpoint) {
    // The case numbers are positions in kMembers and in the array form, so a new member goes at
    // the end of both; moving one would make stored arrays read into the wrong fields.
    switch (index) {
        case 0:
            return read_text(value, checkpoint.folder);
        case 1:
            return read_ids(value, checkpoint.ids);
        case 2:
            return read_text(value, checkpoint.history);
        case 3:
            return read_window(value, checkpoint.window);
        case 4:
            return read_page(value, checkpoint.page);
        case 5:
            if (!value.is_boolean())
                return false;
            checkpoint.scanning = value.get<bool>();
            return true;
        case 6:
            return read_ids(value, checkpoint.old_ids);
        case 7:
            return read_after(value, checkpoint.after);
        case 8:
            return read_cutoff(value, checkpoint.cutoff);
        default:
            return false;
    }
}

constexpr std::array<std::string_view, 9> kMembers = {
    "folder", "ids", "history", "window", "page", "scanning", "old_ids", "after", "cutoff"};
constexpr std::size_t kRequiredMembers = 3;
// An array form names the window too, even when it is null.
constexpr std::size_t kRequiredElements = 4;

bool window_matches(const std::optional<std::uint16_t>& stored, model::SyncWindow window) {
    return stored == window.days();
}

}  // namespace

ProviderResult<Json> write_checkpoint(const Checkpoint& checkpoint) {
    try {
        Json out = Json::object();
        out["after"] = checkpoint.after ? Json(*checkpoint.after) : Json(nullptr);
        out["cutoff"] = checkpoint.cutoff
                            ? Json(contracts::json::format_rfc3339(*checkpoint.cutoff))
                            : Json(nullptr);
        out["folder"] = checkpoint.folder;
        out["history"] = checkpoint.history;
        out["ids"] = ids_json(checkpoint.ids);
        out["old_ids"] = ids_json(checkpoint.old_ids);
        out["page"] = checkpoint.page ? Json(*checkpoint.page) : Json(nullptr);
        out["scanning"] = checkpoint.scanning;
        out["window"] = checkpoint.window ? Json(*checkpoint.window) : Json(nullptr);
        return out;
    } catch (const std::exception&) {
        return invalid_checkpoint();
    }
}

ProviderResult<Checkpoint> read_checkpoint(const Json& value) {
    Checkpoint checkpoint;
    if (value.is_object()) {
        for (std::size_t i = 0; i < kMembers.size(); ++i) {
            const auto member = value.find(std::string(kMembers[i]));
            if (member == value.end()) {
                if (i < kRequiredMembers)
                    return invalid_checkpoint();
                // A missing optional member keeps the value Checkpoint starts with. Keys outside
                // kMembers are not looked at.
                continue;
            }
            if (!read_member(i, *member, checkpoint))
                return invalid_checkpoint();
        }
        return checkpoint;
    }
    if (value.is_array()) {
        // Four to nine elements are accepted: ["INBOX", ["a"], "71", null] sets folder, ids and
        // history and leaves the rest at their starting values. Without the null it has three
        // elements and is refused.
        if (value.size() < kRequiredElements || value.size() > kMembers.size())
            return invalid_checkpoint();
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!read_member(i, value[i], checkpoint))
                return invalid_checkpoint();
        }
        return checkpoint;
    }
    return invalid_checkpoint();
}

bool checkpoint_reusable(const Checkpoint& checkpoint, std::string_view folder,
                         model::SyncWindow window) {
    return checkpoint.folder == folder && window_matches(checkpoint.window, window);
}

bool bounded_conflict(const Checkpoint& checkpoint, std::string_view folder,
                      model::SyncWindow window, model::Timestamp cutoff) {
    // An earlier cutoff than the stored one conflicts: with 10 June stored, 1 June does, while 10
    // June or later does not. The test for an empty cutoff must come before the dereference.
    return checkpoint.folder != folder || !window_matches(checkpoint.window, window) ||
           !checkpoint.cutoff || cutoff < *checkpoint.cutoff;
}

// No value at all gives an empty baseline, but a JSON null that is present fails, since read_ids
// takes an array and nothing else.
ProviderResult<IdSet> read_baseline(const std::optional<Json>& value) {
    IdSet ids;
    if (!value)
        return ids;
    if (!read_ids(*value, ids))
        return std::unexpected(ProviderError::protocol(kInvalidBaseline));
    return ids;
}

Json write_baseline(const IdSet& ids) {
    return ids_json(ids);
}

}  // namespace quillmere::gmail::mail
