/*
 * Turns a Checkpoint into JSON text and back, with its UIDs in one of three forms: a plain list,
 * ranges, or base64 text of the gaps between them. write_checkpoint starts from the plain set,
 * tries ranges first and falls back to gaps when that text grows too long. parse_checkpoint checks
 * the JSON shape and number bounds but leaves ranges and gaps as they were written.
 * expand_checkpoint_uids must follow it before `uids` is used: it checks their order and count and
 * rebuilds the plain set.
 */
#include "quillmere/imap/checkpoint.hpp"

#include <array>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/json/reader.hpp"
#include "quillmere/contracts/json/writer.hpp"
#include "quillmere/contracts/support/base64.hpp"

namespace quillmere::imap::mail {

namespace {

namespace json = contracts::json;

constexpr std::string_view kEncodeFailed = "IMAP checkpoint could not be encoded";
constexpr std::string_view kTooLarge =
    "Mail checkpoint is too large; choose a shorter history period";

// The position of a name here is its case in read_member and its place in the array form of a
// checkpoint, so a reordering must change the switch too and would misread arrays already stored.
constexpr std::array<std::string_view, 8> kMembers = {
    "validity", "uids", "uid_ranges", "uid_deltas", "days", "folder", "anchor", "cutoff"};

void write_time(json::Writer& w, const std::optional<UtcTime>& t) {
    if (t) {
        w.string(json::format_rfc3339(*t));
    } else {
        w.null();
    }
}

// Reads member `index` into `cp`; false refuses the checkpoint.
bool read_member(json::Reader& r, std::size_t index, Checkpoint& cp) {
    auto read_u32 = [&]() -> std::optional<std::uint32_t> {
        auto n = r.read_unsigned(0xffffffffu, "u32");
        return n ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n)) : std::nullopt;
    };
    // An explicit null succeeds and empties the member; false means that the value was neither
    // null nor a readable string.
    auto optional_string = [&](std::optional<std::string>& out) {
        auto null = r.take_null();
        if (!null)
            return false;
        if (*null) {
            out.reset();
            return true;
        }
        auto s = r.read_string();
        if (!s)
            return false;
        out = std::move(*s);
        return true;
    };
    auto optional_time = [&](std::optional<UtcTime>& out) {
        std::optional<std::string> text;
        if (!optional_string(text))
            return false;
        if (!text) {
            out.reset();
            return true;
        }
        auto t = json::parse_rfc3339(*text);
        if (!t)
            return false;
        out = *t;
        return true;
    };
    switch (index) {
        case 0: {
            auto v = read_u32();
            if (!v)
                return false;
            cp.validity = *v;
            return true;
        }
        case 1: {
            cp.uids.clear();
            if (!r.begin_array())
                return false;
            while (true) {
                auto more = r.next_element();
                if (!more)
                    return false;
                if (!*more)
                    break;
                auto v = read_u32();
                if (!v || *v == 0)  // UIDs start at 1, as in the other two forms
                    return false;
                cp.uids.insert(*v);
            }
            return r.end_array().has_value();
        }
        case 2: {
            cp.uid_ranges.clear();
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
                std::array<std::uint32_t, 2> pair{};
                // A range is an array of exactly two numbers: [3,7] is read, while [3] fails in
                // this loop and [3,7,9] at the check for an extra element.
                for (std::uint32_t& slot : pair) {
                    auto next = r.next_element();
                    if (!next || !*next)
                        return false;
                    auto v = read_u32();
                    if (!v)
                        return false;
                    slot = *v;
                }
                auto extra = r.next_element();
                if (!extra || *extra)
                    return false;
                if (!r.end_array())
                    return false;
                // Order and overlap are not checked here; expand_checkpoint_uids refuses bad
                // ranges.
                cp.uid_ranges.emplace_back(pair[0], pair[1]);
            }
            return r.end_array().has_value();
        }
        case 3:
            return optional_string(cp.uid_deltas);
        case 4: {
            auto null = r.take_null();
            if (!null)
                return false;
            if (*null) {
                cp.days.reset();
                return true;
            }
            auto n = r.read_unsigned(0xffff, "u16");
            if (!n)
                return false;
            cp.days = static_cast<std::uint16_t>(*n);
            return true;
        }
        case 5:
            return optional_string(cp.folder);
        case 6:
            return optional_time(cp.anchor);
        case 7:
            return optional_time(cp.cutoff);
    }
    return false;
}

// Joins neighbouring UIDs into inclusive ranges, relying on the ascending order of the set: 1, 2,
// 3, 7 become (1,3) and (7,7).
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_of(const std::set<std::uint32_t>& uids) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (std::uint32_t uid : uids) {
        if (!runs.empty() && runs.back().second != 0xffffffffu && uid == runs.back().second + 1) {
            runs.back().second = uid;
        } else {
            runs.emplace_back(uid, uid);
        }
    }
    return runs;
}

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
// 0xac 0x02. Zero still takes one byte, and a 32-bit value takes at most five.
void append_leb128(std::string& out, std::uint32_t value) {
    do {
        std::uint8_t byte = value & 0x7f;
        value >>= 7;
        if (value != 0) {
            byte |= 0x80;
        }
        out += static_cast<char>(byte);
    } while (value != 0);
}

}  // namespace

std::string encode_checkpoint(const Checkpoint& cp) {
    json::Writer w;
    w.begin_object();
    w.key("validity");
    w.unsigned_integer(cp.validity);
    // An empty form is left out entirely, whereas the optional members further down are written as
    // null. A checkpoint without UIDs thus has none of the three keys and reads back with an empty
    // set.
    if (!cp.uids.empty()) {
        w.key("uids");
        w.begin_array();
        for (std::uint32_t uid : cp.uids) {
            w.unsigned_integer(uid);
        }
        w.end_array();
    }
    if (!cp.uid_ranges.empty()) {
        w.key("uid_ranges");
        w.begin_array();
        for (const auto& [first, last] : cp.uid_ranges) {
            w.begin_array();
            w.unsigned_integer(first);
            w.unsigned_integer(last);
            w.end_array();
        }
        w.end_array();
    }
    if (cp.uid_deltas) {
        w.key("uid_deltas");
        w.string(*cp.uid_deltas);
    }
    w.key("days");
    if (cp.days) {
        w.unsigned_integer(*cp.days);
    } else {
        w.null();
    }
    w.key("folder");
    if (cp.folder) {
        w.string(*cp.folder);
    } else {
        w.null();
    }
    w.key("anchor");
    write_time(w, cp.anchor);
    w.key("cutoff");
    write_time(w, cp.cutoff);
    w.end_object();
    return w.take();
}

std::optional<Checkpoint> parse_checkpoint(std::string_view text) {
    if (text.size() > kCheckpointTextLimit) {
        return std::nullopt;
    }
    json::Reader r(text);
    Checkpoint cp;
    auto form = r.begin_record("Checkpoint");
    if (!form) {
        return std::nullopt;
    }
    // Two layouts are read: an object with named members in any order, and an array whose elements
    // follow the order of kMembers. encode_checkpoint writes the object.
    if (*form == json::Form::Object) {
        std::array<bool, kMembers.size()> seen{};
        while (true) {
            auto key = r.next_key();
            if (!key)
                return std::nullopt;
            if (!*key)
                break;
            if (!r.colon())
                return std::nullopt;
            // The array's size stands for "no such member". An unknown key is skipped along with
            // its value, so added members do not make a checkpoint unreadable.
            std::size_t index = kMembers.size();
            for (std::size_t i = 0; i < kMembers.size(); ++i) {
                if (kMembers[i] == **key)
                    index = i;
            }
            if (index == kMembers.size()) {
                if (!r.skip_value())
                    return std::nullopt;
                continue;
            }
            // A known key given twice refuses the checkpoint, so a later value cannot replace or
            // add to an earlier one.
            if (seen[index] || !read_member(r, index, cp))
                return std::nullopt;
            seen[index] = true;
        }
        // Only `validity` is required; other absent members keep the defaults of Checkpoint.
        if (!seen[0] || !r.end_object()) {
            return std::nullopt;
        }
    } else if (*form == json::Form::Array) {
        std::size_t index = 0;
        while (true) {
            auto more = r.next_element();
            if (!more)
                return std::nullopt;
            if (!*more)
                break;
            // Unlike unknown keys in an object, elements beyond the last member are refused. An
            // array may stop early, though: [9,[4,5]] gives validity 9 and UIDs 4 and 5.
            if (index >= kMembers.size() || !read_member(r, index, cp))
                return std::nullopt;
            ++index;
        }
        if (index == 0 || !r.end_array()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (!r.finish()) {
        return std::nullopt;
    }
    return cp;
}

std::optional<Checkpoint> expand_checkpoint_uids(Checkpoint cp) {
    const std::size_t limit = cp.days ? kCheckpointUidsWithDays : kCheckpointUidsWithoutDays;
    if (!cp.uid_deltas && cp.uid_ranges.empty()) {
        return cp;
    }
    if (!cp.uid_deltas) {
        // The forms exclude one another; a checkpoint that mixes them is refused rather than
        // merged.
        if (!cp.uids.empty()) {
            return std::nullopt;
        }
        std::uint64_t previous_last = 0;
        std::size_t count = 0;
        for (const auto& [first, last] : cp.uid_ranges) {
            // Starting from 0, this refuses UID 0 as well as overlapping, unordered or reversed
            // ranges. Ranges that merely touch, such as (1,3) and (4,6), pass.
            if (first <= previous_last || last < first) {
                return std::nullopt;
            }
            // The count is checked before anything is inserted, so a short text naming a huge
            // range cannot fill memory.
            count += std::size_t(last) - first + 1;
            if (count > limit) {
                return std::nullopt;
            }
            // The counter is 64 bits wide because a 32-bit one would wrap to 0 after a `last` of
            // 0xffffffff and the loop would never end.
            for (std::uint64_t uid = first; uid <= last; ++uid) {
                cp.uids.insert(cp.uids.end(), static_cast<std::uint32_t>(uid));
            }
            previous_last = last;
        }
        cp.uid_ranges.clear();
        return cp;
    }
    if (!cp.uids.empty() || !cp.uid_ranges.empty() ||
        cp.uid_deltas->size() > kCheckpointTextLimit) {
        return std::nullopt;
    }
    auto bytes = contracts::support::base64_decode_text(
        *cp.uid_deltas, {.padding = contracts::support::Base64Padding::Forbidden});
    if (!bytes) {
        return std::nullopt;
    }
    std::uint64_t running = 0;
    std::size_t i = 0;
    while (i < bytes->size()) {
        // Reached only while bytes remain, so a set of exactly `limit` UIDs is accepted and one
        // more is refused.
        if (cp.uids.size() >= limit) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        int length = 0;
        while (true) {
            if (i >= bytes->size() || length == 5) {
                return std::nullopt;  // cut off, or a sixth byte needed
            }
            const std::uint8_t byte = static_cast<std::uint8_t>((*bytes)[i++]);
            // The reverse of append_leb128: 0xac 0x02 gives 44 + (2 << 7) = 300. Five bytes can
            // hold 35 bits, hence the 64-bit value and the range check after the loop.
            value |= std::uint64_t(byte & 0x7f) << (7 * length);
            ++length;
            if ((byte & 0x80) == 0) {
                if (byte == 0 && length > 1) {
                    return std::nullopt;  // not minimal
                }
                break;
            }
        }
        // A gap of 0 would repeat the previous UID or, as the first gap, name UID 0.
        if (value > 0xffffffffu || value == 0) {
            return std::nullopt;
        }
        // The sum is kept in 64 bits so that passing the largest UID shows up instead of wrapping.
        running += value;
        if (running > 0xffffffffu) {
            return std::nullopt;
        }
        cp.uids.insert(cp.uids.end(), static_cast<std::uint32_t>(running));
    }
    cp.uid_deltas.reset();
    return cp;
}

// The UIDs come from `cp.uids` alone; ranges and gaps already in `cp` are discarded. A parsed
// checkpoint must therefore go through expand_checkpoint_uids first, or its UIDs are lost.
Result<std::string> write_checkpoint(Checkpoint cp) {
    const std::set<std::uint32_t> uids = std::move(cp.uids);
    cp.uids.clear();
    cp.uid_deltas.reset();
    cp.uid_ranges = runs_of(uids);
    std::string text = encode_checkpoint(cp);
    // Even the smallest checkpoint has braces and keys, so empty text can only mean that encoding
    // failed.
    if (text.empty()) {
        return std::unexpected(ProviderError::protocol(kEncodeFailed));
    }
    if (text.size() <= kCheckpointRunsLimit) {
        return text;
    }
    std::string gaps;
    std::uint32_t previous = 0;
    for (std::uint32_t uid : uids) {
        // The set ascends, so the subtraction cannot wrap: UIDs 5, 6, 10 give gaps 5, 1, 4. The
        // first gap counts from 0, as the reader expects.
        append_leb128(gaps, uid - previous);
        previous = uid;
    }
    // The ranges must go before encoding again, since expand_checkpoint_uids refuses gaps that
    // come with ranges.
    cp.uid_ranges.clear();
    cp.uid_deltas = contracts::support::base64_encode(
        gaps, {.padding = contracts::support::Base64Padding::Forbidden});
    text = encode_checkpoint(cp);
    if (text.empty()) {
        return std::unexpected(ProviderError::protocol(kEncodeFailed));
    }
    if (text.size() > kCheckpointTextLimit) {
        return std::unexpected(ProviderError::protocol(kTooLarge));
    }
    return text;
}

}  // namespace quillmere::imap::mail
