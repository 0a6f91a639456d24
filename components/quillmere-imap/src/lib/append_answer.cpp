// The reader of APPEND answers: a tagged NO or BAD stored nothing; an answer lost on the way
// leaves the outcome unknown, for the caller's check for a copy to settle; an APPENDUID names the
// copy only when both its numbers name something.

#include "lib/session_impl.hpp"
#include "quillmere/imap/imap_session.hpp"

namespace quillmere::imap {

namespace {

using detail::Command;
using detail::RawResponse;
using detail::Status;
using detail::Tokens;

constexpr std::string_view kAppendUnknown =
    "IMAP APPEND status is unknown; retry will check the fingerprint";
constexpr std::string_view kAppendRefused = "IMAP server refused the message; it was not stored";

// "(\Seen \Flagged)"; false when a flag is not an atom with an optional leading backslash.
bool flag_list(const std::vector<std::string>& flags, std::string& out) {
    // Not out = "(": GCC 12 takes that assignment for an overlapping copy (-Wrestrict) in Release.
    out.assign(1, '(');
    for (std::size_t i = 0; i < flags.size(); ++i) {
        std::string_view f = flags[i];
        if (!f.empty() && f.front() == '\\') {
            f.remove_prefix(1);
        }
        if (f.empty()) {
            return false;
        }
        for (char c : f) {
            if (!detail::is_atom_char(c)) {
                return false;
            }
        }
        if (i > 0) {
            out += ' ';
        }
        out += flags[i];
    }
    out += ')';
    return true;
}

}  // namespace

runtime::Task<Result<AppendOutcome>> ImapSession::append(
    std::string_view folder, const std::vector<std::string>& flags,
    std::optional<std::string_view> internal_date, std::string message) {
    const auto unknown = [] { return std::unexpected(ProviderError::protocol(kAppendUnknown)); };
    Command command("APPEND ");
    const bool named = command.string(folder);
    std::string flag_text;
    std::optional<std::string> date;
    if (internal_date) {
        date = lib::quote(*internal_date);
    }
    if (!named || !flag_list(flags, flag_text) || (internal_date && !date)) {
        impl_->last_failure = ImapFailure::Refused;
        co_return std::unexpected(impl_->error());
    }
    command += " " + flag_text;
    if (date) {
        command += " " + *date;
    }
    command += " ";
    command.literal(std::move(message));
    auto done = co_await impl_->run(std::move(command), {});
    if (!done) {
        co_return unknown();
    }
    if (done->status != Status::Ok) {
        // A tagged NO or BAD: the server did not store the message.
        ProviderError refused = impl_->error();
        if (refused == ProviderError::protocol(detail::kRefused)) {
            refused = ProviderError::protocol(kAppendRefused);
        }
        co_return std::unexpected(std::move(refused));
    }
    AppendOutcome outcome;
    constexpr std::string_view kKey = "APPENDUID ";
    if (detail::ascii_upper(std::string_view(done->code).substr(0, kKey.size())) == kKey) {
        RawResponse r{done->code.substr(kKey.size()), {}};
        Tokens t(r);
        auto validity = t.number(0xffffffffu);
        if (validity && t.space()) {
            // Both are nz-numbers: a zero names no message, so the code counts as absent.
            if (auto uid = t.number(0xffffffffu);
                uid && t.at_end() && *uid != 0 && *validity != 0) {
                outcome.uidvalidity = static_cast<std::uint32_t>(*validity);
                outcome.uid = static_cast<std::uint32_t>(*uid);
            }
        }
    }
    co_return outcome;
}

}  // namespace quillmere::imap
