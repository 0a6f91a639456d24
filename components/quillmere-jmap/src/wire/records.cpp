/*
 * Turns JSON values into mail records, driven by tables that pair each member name with a required
 * flag and a small decode function. decode_record walks such a table, the read helpers check and
 * convert single values, and assign moves a result into its field. The first fault ends the decode
 * and travels up as a DecodeFailure, whose path gained one segment at each level on the way down.
 * Objects are walked in sorted key order, so which fault is reported does not depend on the order
 * of members in the input.
 */
#include "wire/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "quillmere/contracts/json/datetime.hpp"

namespace quillmere::jmap::wire {

// Extends a copy and leaves this path as it was, so a loop can derive the path of each sibling
// from the same parent.
FailurePath FailurePath::with_index(std::size_t index) const {
    FailurePath next = *this;
    next.segments_.emplace_back(index);
    return next;
}

FailurePath FailurePath::with_name(std::string name) const {
    FailurePath next = *this;
    next.segments_.emplace_back(std::move(name));
    return next;
}

std::string FailurePath::text() const {
    if (segments_.empty())
        return ".";
    std::string out;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        if (const auto* index = std::get_if<std::size_t>(&segments_[i])) {
            out += fmt::format("[{}]", *index);
        } else {
            // A name gets a dot before it unless it opens the text, while an index attaches
            // directly: from, 0, email gives "from[0].email".
            if (i != 0)
                out += '.';
            out += std::get<std::string>(segments_[i]);
        }
    }
    return out;
}

std::string describe_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_unsigned:
            // Read as unsigned, so that a value above the signed 64-bit maximum is not printed as
            // a negative number.
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_float: {
            std::string text = fmt::format("{}", value.get<double>());
            // A whole double may print without a fraction, as "2"; the added ".0" keeps it from
            // looking like an integer. Text with a dot, an exponent or the n of "nan" and "inf" is
            // left as it is.
            if (text.find_first_of(".eEn") == std::string::npos)
                text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case Json::value_t::string:
            return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// The value must be an object, because array iterators have no key. Byte order puts capitals
// before small letters, and "bcc" before "blobId".
std::vector<std::string> sorted_keys(const Json& object) {
    std::vector<std::string> keys;
    keys.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

namespace {

// Returns a bare std::unexpected, which converts to the Decoded type of whichever reader calls it.
std::unexpected<DecodeFailure> wrong_type(const Json& value, const FailurePath& path,
                                          std::string_view expected) {
    return std::unexpected(DecodeFailure{
        path,
        FailureKind::WrongType,
        {},
        fmt::format("invalid type: {}, expected {}", describe_json(value), expected)});
}

Decoded<std::string> read_text(const Json& v, const FailurePath& path) {
    if (!v.is_string())
        return wrong_type(v, path, "a string");
    return v.get<std::string>();
}

// Null succeeds as an empty optional. For a field that starts empty, an explicit null and a
// left-out member therefore end the same; any other value that is not a string is still a wrong
// type.
Decoded<std::optional<std::string>> read_opt_text(const Json& v, const FailurePath& path) {
    if (v.is_null())
        return std::optional<std::string>();
    auto text = read_text(v, path);
    if (!text)
        return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

Decoded<bool> read_bool(const Json& v, const FailurePath& path) {
    if (!v.is_boolean())
        return wrong_type(v, path, "a boolean");
    return v.get<bool>();
}

// Separates two kinds of failure: -1 is an integer outside the range and gives OutOfRange, while
// 1.5 or "7" is no integer at all and gives WrongType. The name, such as "u32", only fills the
// error text; max alone sets the bound.
Decoded<std::uint64_t> read_count(const Json& v, const FailurePath& path, std::uint64_t max,
                                  std::string_view name) {
    // A value built in code rather than parsed may hold a small count as a signed integer.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const auto n = v.get<std::uint64_t>();
        // A count above max leaves this branch without returning and reaches the OutOfRange
        // failure below, where negative integers end too.
        if (n <= max)
            return n;
    } else if (!v.is_number_integer()) {
        return wrong_type(v, path, name);
    }
    return std::unexpected(
        DecodeFailure{path,
                      FailureKind::OutOfRange,
                      {},
                      fmt::format("invalid value: {}, expected {}", describe_json(v), name)});
}

Decoded<Timestamp> read_time(const Json& v, const FailurePath& path) {
    if (!v.is_string())
        return wrong_type(v, path, contracts::json::kRfc3339Expectation);
    // A string that does not parse is reported as BadDateTime with the parser's own text, apart
    // from the WrongType given for a value that is no string.
    auto parsed = contracts::json::parse_rfc3339(v.get_ref<const std::string&>());
    if (!parsed)
        return std::unexpected(
            DecodeFailure{path, FailureKind::BadDateTime, {}, std::string(parsed.error())});
    return *parsed;
}

// Keeps entries whose value is false, so finding a key in the map does not by itself mean the flag
// is set. A value that is not a boolean, null included, fails the whole map.
Decoded<FlagMap> read_flags(const Json& v, const FailurePath& path) {
    if (!v.is_object())
        return wrong_type(v, path, "a map");
    FlagMap map;
    for (const auto& key : sorted_keys(v)) {
        auto flag = read_bool(v.at(key), path.with_name(key));
        if (!flag)
            return std::unexpected(std::move(flag.error()));
        map.emplace(key, *flag);
    }
    return map;
}

// Null gives an absent list and [] gives a present, empty one, so callers can tell the two apart.
// One bad element fails the whole list, and the elements before it are dropped.
template <class T, class F>
Decoded<std::optional<std::vector<T>>> read_opt_list(const Json& v, const FailurePath& path,
                                                     F element) {
    if (v.is_null())
        return std::optional<std::vector<T>>();
    if (!v.is_array())
        return wrong_type(v, path, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The index goes into the path before the element is decoded, so a fault deeper inside,
        // such as in the second address, reads "[1].email" after the parent's path.
        auto item = element(v[i], path.with_index(i));
        if (!item)
            return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return std::optional<std::vector<T>>(std::move(out));
}

// One member of a record: its name, whether it must be present, and how its value lands in the
// record.
template <class R>
struct Member {
    std::string_view name;
    bool required;
    // A plain function pointer, so the lambdas in the tables must capture nothing; all they need
    // comes in as arguments.
    Decoded<void> (*decode)(R&, const Json&, const FailurePath&);
};

// Leaves the field untouched on failure. Both arguments must agree on T, so a reader of plain T
// cannot fill an optional field through it.
template <class T>
Decoded<void> assign(T& field, Decoded<T> value) {
    if (!value)
        return std::unexpected(std::move(value.error()));
    field = std::move(*value);
    return {};
}

// Accepts an object, matched by name, or an array, matched by position in the table. The record
// starts value-initialised, so optional members that an object leaves out keep their defaults. The
// array form has no such leeway: for Address, [null, "x"] is an address without a name, but ["x"]
// fails with "invalid length 1, expected struct Address with 2 elements".
template <class R, std::size_t N>
Decoded<R> decode_record(const Json& v, const FailurePath& path, std::string_view record_name,
                         const std::array<Member<R>, N>& members) {
    R record{};
    if (v.is_object()) {
        std::array<bool, N> seen{};
        for (const auto& key : sorted_keys(v)) {
            for (std::size_t i = 0; i < N; ++i) {
                if (members[i].name != key)
                    continue;
                auto done = members[i].decode(record, v.at(key), path.with_name(key));
                if (!done)
                    return std::unexpected(std::move(done.error()));
                seen[i] = true;
                break;
            }
        }
        // Runs after the members present have been decoded, so a wrong type among them is reported
        // ahead of a missing one. Several missing members are reported by the first in table
        // order, and the path is that of the record, since the member itself has no place in the
        // input.
        for (std::size_t i = 0; i < N; ++i) {
            if (members[i].required && !seen[i])
                return std::unexpected(
                    DecodeFailure{path, FailureKind::MissingMember, std::string(members[i].name),
                                  fmt::format("missing field `{}`", members[i].name)});
        }
        return record;
    }
    if (v.is_array()) {
        const std::size_t count = v.size();
        // Stops at the shorter of the two lengths, which keeps the index inside both the value and
        // the table. The length is judged only afterwards, so a bad element is reported before a
        // wrong length.
        for (std::size_t i = 0; i < std::min(count, N); ++i) {
            auto done = members[i].decode(record, v[i], path.with_index(i));
            if (!done)
                return std::unexpected(std::move(done.error()));
        }
        if (count != N)
            return std::unexpected(DecodeFailure{
                path,
                FailureKind::WrongLength,
                {},
                count < N
                    ? fmt::format("invalid length {}, expected struct {} with {} elements", count,
                                  record_name, N)
                    : fmt::format("invalid length {}, expected fewer elements in array", count)});
        return record;
    }
    return wrong_type(v, path, fmt::format("struct {}", record_name));
}

Decoded<Address> decode_one_address(const Json& v, const FailurePath& path);
Decoded<WirePart> decode_one_part(const Json& v, const FailurePath& path);

// Row order matters in these tables, since the array form is read by position. Moving a row
// changes which field an element lands in, and adding one changes the length an array must have.
const std::array<Member<Address>, 2> kAddressMembers{{
    {"name", false,
     [](Address& r, const Json& v, const FailurePath& p) {
         return assign(r.name, read_opt_text(v, p));
     }},
    {"email", true,
     [](Address& r, const Json& v, const FailurePath& p) {
         return assign(r.email, read_text(v, p));
     }},
}};

Decoded<Address> decode_one_address(const Json& v, const FailurePath& path) {
    return decode_record(v, path, "Address", kAddressMembers);
}

// The four optional rows take null as well as absence; size and type must be present and refuse
// null.
const std::array<Member<WirePart>, 6> kPartMembers{{
    {"partId", false,
     [](WirePart& r, const Json& v, const FailurePath& p) {
         return assign(r.part_id, read_opt_text(v, p));
     }},
    {"blobId", false,
     [](WirePart& r, const Json& v, const FailurePath& p) {
         return assign(r.blob_id, read_opt_text(v, p));
     }},
    {"size", true,
     [](WirePart& r, const Json& v, const FailurePath& p) {
         // No 64-bit count can exceed this bound, so only negative integers fail the range check
         // here.
         return assign(r.size, read_count(v, p, std::numeric_limits<std::uint64_t>::max(), "u64"));
     }},
    {"name", false,
     [](WirePart& r, const Json& v, const FailurePath& p) {
         return assign(r.name, read_opt_text(v, p));
     }},
    {"type", true,
     [](WirePart& r, const Json& v, const FailurePath& p) {
         return assign(r.type, read_text(v, p));
     }},
    {"cid", false,
     [](WirePart& r, const Json& v, const FailurePath& p) {
         return assign(r.cid, read_opt_text(v, p));
     }},
}};

Decoded<WirePart> decode_one_part(const Json& v, const FailurePath& path) {
    return decode_record(v, path, "WirePart", kPartMembers);
}

// Goes through decode_address, so null clears the field and a fault in one address fails the
// record that holds it.
Decoded<void> assign_addresses(std::optional<std::vector<Address>>& field, const Json& v,
                               const FailurePath& p) {
    return assign(field, decode_address(v, p));
}

// The array size must equal the number of rows. With fewer rows the last entries would have a null
// decode pointer, which the array form would call.
const std::array<Member<WireEmail>, 18> kEmailMembers{{
    {"id", true,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign(r.id, read_text(v, p));
     }},
    {"blobId", true,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign(r.blob_id, read_text(v, p));
     }},
    {"threadId", true,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign(r.thread_id, read_text(v, p));
     }},
    {"mailboxIds", true,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign(r.mailbox_ids, read_flags(v, p));
     }},
    {"keywords", true,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign(r.keywords, read_flags(v, p));
     }},
    {"size", true,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign(r.size, read_count(v, p, std::numeric_limits<std::uint64_t>::max(), "u64"));
     }},
    {"receivedAt", true,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign(r.received_at, read_time(v, p));
     }},
    {"messageId", false,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         // The element type is spelled out because it cannot be deduced from read_text.
         return assign(r.message_id, read_opt_list<std::string>(v, p, read_text));
     }},
    {"from", false,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign_addresses(r.from, v, p);
     }},
    {"to", false,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign_addresses(r.to, v, p);
     }},
    {"cc", false,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign_addresses(r.cc, v, p);
     }},
    {"bcc", false,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign_addresses(r.bcc, v, p);
     }},
    {"replyTo", false,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign_addresses(r.reply_to, v, p);
     }},
    {"subject", false,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign(r.subject, read_opt_text(v, p));
     }},
    {"sentAt", false,
     [](WireEmail& r, const Json& v, const FailurePath& p) -> Decoded<void> {
         // Handled by hand because read_time yields a plain Timestamp while the field is optional,
         // which assign cannot join. Null clears the field, and a string that is no valid time
         // still fails the email.
         if (v.is_null()) {
             r.sent_at.reset();
             return {};
         }
         auto t = read_time(v, p);
         if (!t)
             return std::unexpected(std::move(t.error()));
         r.sent_at = *t;
         return {};
     }},
    {"hasAttachment", true,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         return assign(r.has_attachment, read_bool(v, p));
     }},
    {"preview", false,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         // May be left out, which leaves the preview empty, but an explicit null is a wrong type,
         // unlike for subject.
         return assign(r.preview, read_text(v, p));
     }},
    {"attachments", false,
     [](WireEmail& r, const Json& v, const FailurePath& p) {
         // Null leaves attachments absent, while an empty array gives a present, empty list,
         // whatever hasAttachment says.
         return assign(r.attachments, decode_parts(v, p));
     }},
}};

const std::array<Member<WireMailbox>, 7> kMailboxMembers{{
    {"id", true,
     [](WireMailbox& r, const Json& v, const FailurePath& p) {
         return assign(r.id, read_text(v, p));
     }},
    {"name", true,
     [](WireMailbox& r, const Json& v, const FailurePath& p) {
         return assign(r.name, read_text(v, p));
     }},
    {"parentId", false,
     [](WireMailbox& r, const Json& v, const FailurePath& p) {
         return assign(r.parent_id, read_opt_text(v, p));
     }},
    {"role", false,
     [](WireMailbox& r, const Json& v, const FailurePath& p) {
         return assign(r.role, read_opt_text(v, p));
     }},
    {"totalEmails", true,
     [](WireMailbox& r, const Json& v, const FailurePath& p) -> Decoded<void> {
         // read_count works in 64 bits; bounding it by the 32-bit maximum makes the cast below
         // lossless. 4294967295 passes and 4294967296 is OutOfRange.
         auto n = read_count(v, p, std::numeric_limits<std::uint32_t>::max(), "u32");
         if (!n)
             return std::unexpected(std::move(n.error()));
         r.total_emails = static_cast<std::uint32_t>(*n);
         return {};
     }},
    {"unreadEmails", true,
     [](WireMailbox& r, const Json& v, const FailurePath& p) -> Decoded<void> {
         auto n = read_count(v, p, std::numeric_limits<std::uint32_t>::max(), "u32");
         if (!n)
             return std::unexpected(std::move(n.error()));
         r.unread_emails = static_cast<std::uint32_t>(*n);
         return {};
     }},
    {"isSubscribed", true,
     [](WireMailbox& r, const Json& v, const FailurePath& p) {
         return assign(r.is_subscribed, read_bool(v, p));
     }},
}};

// The signatures and replyTo may be null or left out, with the same result. The id, name and email
// must be strings, though an empty string passes.
const std::array<Member<WireIdentity>, 6> kIdentityMembers{{
    {"id", true,
     [](WireIdentity& r, const Json& v, const FailurePath& p) {
         return assign(r.id, read_text(v, p));
     }},
    {"name", true,
     [](WireIdentity& r, const Json& v, const FailurePath& p) {
         return assign(r.name, read_text(v, p));
     }},
    {"email", true,
     [](WireIdentity& r, const Json& v, const FailurePath& p) {
         return assign(r.email, read_text(v, p));
     }},
    {"textSignature", false,
     [](WireIdentity& r, const Json& v, const FailurePath& p) {
         return assign(r.text_signature, read_opt_text(v, p));
     }},
    {"htmlSignature", false,
     [](WireIdentity& r, const Json& v, const FailurePath& p) {
         return assign(r.html_signature, read_opt_text(v, p));
     }},
    {"replyTo", false,
     [](WireIdentity& r, const Json& v, const FailurePath& p) {
         return assign_addresses(r.reply_to, v, p);
     }},
}};

}  // namespace

// The path says where the value itself sits in the larger JSON. A caller decoding element 2 of a
// list passes a path ending in that index, and a bad subject is then reported at "[2].subject".
Decoded<WireEmail> decode_email(const Json& value, const FailurePath& path) {
    return decode_record(value, path, "WireEmail", kEmailMembers);
}

Decoded<WireMailbox> decode_mailbox(const Json& value, const FailurePath& path) {
    return decode_record(value, path, "WireMailbox", kMailboxMembers);
}

Decoded<WireIdentity> decode_identity(const Json& value, const FailurePath& path) {
    return decode_record(value, path, "WireIdentity", kIdentityMembers);
}

// Reads a whole list of addresses or null. A single address object fails with "invalid type: map,
// expected a sequence".
Decoded<std::optional<std::vector<Address>>> decode_address(const Json& value,
                                                            const FailurePath& path) {
    return read_opt_list<Address>(value, path, decode_one_address);
}

// A part that does not decode fails the list and, through the attachments row, the whole email.
Decoded<std::optional<std::vector<WirePart>>> decode_parts(const Json& value,
                                                           const FailurePath& path) {
    return read_opt_list<WirePart>(value, path, decode_one_part);
}

}  // namespace quillmere::jmap::wire
