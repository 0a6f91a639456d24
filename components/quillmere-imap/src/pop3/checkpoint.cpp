/*
 * Reads and writes the checkpoint of a POP3 listing as JSON and decides whether a stored
 * checkpoint still fits the listing now asked for. Reading accepts an object or a five-element
 * array, while writing produces the object form alone. Both readings go through one member reader,
 * which relies on a fixed member order. Malformed text gives no checkpoint at all rather than a
 * partly filled one.
 */
#include <array>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/json/reader.hpp"
#include "quillmere/contracts/json/writer.hpp"
#include "quillmere/imap/pop3_checkpoint.hpp"

namespace quillmere::imap::pop3 {

namespace {

using contracts::json::Reader;

// A date-time with a zone: Z or a numeric offset.
bool has_zone(std::string_view text) {
    // For "03:04:05+01:00" the sign is six characters from the end and the colon three, so it
    // passes; "03:04:05" has neither. A lower-case z is refused.
    if (text.empty()) {
        return false;
    }
    if (text.back() == 'Z') {
        return true;
    }
    return text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
           text[text.size() - 3] == ':';
}

// Reads one member value into `checkpoint`; `index` in the order folder, signature, after,
// days, cutoff.
bool read_member(Reader& reader, std::size_t index, Checkpoint& checkpoint) {
    // Folder and signature are read before the null test below, so unlike the other three members
    // they have no unset form.
    if (index <= 1) {
        auto text = reader.read_string();
        if (!text) {
            return false;
        }
        (index == 0 ? checkpoint.folder : checkpoint.signature) = std::move(*text);
        return true;
    }
    auto null = reader.take_null();
    if (!null) {
        return false;
    }
    // A null has been consumed and the optional member stays unset, which counts as success.
    if (*null) {
        return true;
    }
    if (index == 2) {
        auto text = reader.read_string();
        if (!text) {
            return false;
        }
        checkpoint.after = std::move(*text);
        return true;
    }
    if (index == 3) {
        // The limit matches the 16-bit field, so the cast below keeps the value; 65536 is an
        // error.
        auto days = reader.read_unsigned(65'535, "u16");
        if (!days) {
            return false;
        }
        checkpoint.days = static_cast<std::uint16_t>(*days);
        return true;
    }
    auto text = reader.read_string();
    // The zone is tested before parsing, as a time without one does not name a single instant.
    if (!text || !has_zone(*text)) {
        return false;
    }
    auto instant = contracts::json::parse_rfc3339(*text);
    if (!instant) {
        return false;
    }
    checkpoint.cutoff = *instant;
    return true;
}

// The positions are the indexes that read_member switches on and also the element order of the
// array form. Reordering the names would break both.
constexpr std::array<std::string_view, 5> kMembers = {"folder", "signature", "after", "days",
                                                      "cutoff"};

}  // namespace

// In an object, unknown members are skipped, known ones may appear once, and after, days and
// cutoff may be left out. In an array all five elements are required, with null for an unset one.
std::optional<Checkpoint> parse_checkpoint(std::string_view text) {
    Reader reader(text);
    const auto first = reader.peek_token();
    Checkpoint checkpoint;
    if (first == '{') {
        if (!reader.begin_object()) {
            return std::nullopt;
        }
        std::array<bool, 5> seen{};
        for (;;) {
            auto key = reader.next_key();
            if (!key) {
                return std::nullopt;
            }
            if (!*key) {
                break;
            }
            if (!reader.colon()) {
                return std::nullopt;
            }
            std::size_t index = kMembers.size();
            for (std::size_t i = 0; i < kMembers.size(); ++i) {
                if (**key == kMembers[i]) {
                    index = i;
                }
            }
            if (index == kMembers.size()) {
                if (!reader.skip_value()) {
                    return std::nullopt;
                }
                continue;
            }
            // A member counts as seen even when its value was null, so "after":null followed by
            // "after":"x" is refused.
            if (seen[index] || !read_member(reader, index, checkpoint)) {
                return std::nullopt;
            }
            seen[index] = true;
        }
        if (!reader.end_object() || !seen[0] || !seen[1]) {
            return std::nullopt;
        }
    } else if (first == '[') {
        if (!reader.begin_array()) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < kMembers.size(); ++i) {
            auto more = reader.next_element();
            if (!more || !*more || !read_member(reader, i, checkpoint)) {
                return std::nullopt;
            }
        }
        if (!reader.end_array()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (!reader.finish()) {
        return std::nullopt;
    }
    return checkpoint;
}

// Writes all five members each time, with null for the unset ones, so the text does not depend on
// parse_checkpoint treating a missing member as unset.
std::string encode_checkpoint(const Checkpoint& checkpoint) {
    contracts::json::Writer writer;
    writer.begin_object();
    writer.key("folder");
    writer.string(checkpoint.folder);
    writer.key("signature");
    writer.string(checkpoint.signature);
    writer.key("after");
    if (checkpoint.after) {
        writer.string(*checkpoint.after);
    } else {
        writer.null();
    }
    writer.key("days");
    if (checkpoint.days) {
        writer.unsigned_integer(*checkpoint.days);
    } else {
        writer.null();
    }
    writer.key("cutoff");
    if (checkpoint.cutoff) {
        writer.string(contracts::json::format_rfc3339(*checkpoint.cutoff));
    } else {
        writer.null();
    }
    writer.end_object();
    return writer.take();
}

// True means the checkpoint cannot be used for this listing. Having no checkpoint is not a
// mismatch. The signature and after are not compared here.
bool checkpoint_mismatch(const std::optional<Checkpoint>& checkpoint, const ListingBound& bound) {
    if (!checkpoint) {
        return false;
    }
    if (checkpoint->folder != "INBOX") {
        return true;
    }
    // With a cutoff in force the day counts must be equal: a checkpoint for 30 days does not fit a
    // listing of 7. Without one, the checkpoint must have no day count either.
    if (bound.cutoff) {
        if (!checkpoint->days || *checkpoint->days != bound.days) {
            return true;
        }
    } else if (checkpoint->days) {
        return true;
    }
    // Once this has passed, both cutoffs are set or both are unset, which is what allows the
    // dereference in the last line.
    if (bound.cutoff.has_value() != checkpoint->cutoff.has_value()) {
        return true;
    }
    // A stored cutoff may be equal to or earlier than the current one, as happens when a window of
    // days moves forward. A later one is a mismatch.
    return bound.cutoff && *checkpoint->cutoff > *bound.cutoff;
}

}  // namespace quillmere::imap::pop3
