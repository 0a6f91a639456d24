/*
 * Submits one mail message over SMTP and holds the text rules that this needs. The envelope is
 * checked in full before a connection is opened, then the commands run in protocol order: sender,
 * each recipient, DATA, and the message itself. Every reply in that sequence passes through one
 * function that turns it into success or a particular error. Before sending, the message loses its
 * Bcc fields and is then put into SMTP line form. Header reading and body writing share one idea
 * of where a line ends, and must go on doing so.
 */
#include "quillmere/imap/smtp_submission.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "quillmere/contracts/support/ascii.hpp"

namespace quillmere::imap::mail {

namespace {

constexpr std::size_t kEhloReplyLimit = 4095;

// Plain range tests keep the result independent of the locale, and bytes from 0x80 up are refused.
bool is_atext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Accepts "a.b" and refuses ".a", "a." and "a..b": every dot needs a character on both sides.
bool valid_dot_string(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.')
        return false;
    char previous = 0;
    for (char c : s) {
        if (c == '.' && previous == '.')
            return false;
        if (c != '.' && !is_atext(c))
            return false;
        previous = c;
    }
    return true;
}

// The loop looks only between the outer quotes, so "" with nothing inside is accepted. An inner
// quote must be escaped with a backslash.
bool valid_quoted_string(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"')
        return false;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            // A backslash in the last inner position would escape the closing quote. In "ab\" the
            // size is 5 and the backslash is at 3, so 3 + 2 >= 5 refuses it.
            if (i + 2 >= s.size())
                return false;
            const auto next = static_cast<unsigned char>(s[++i]);
            if (next < 32 || next > 126)
                return false;
            continue;
        }
        if (c < 32 || c > 126 || c == '"')
            return false;
    }
    return true;
}

// Takes either a bracketed literal, checked by its characters alone, or dot-separated labels of 1
// to 63 letters, digits and inner hyphens. A single label such as "localhost" passes.
bool valid_domain(std::string_view d) {
    if (d.empty() || d.size() > 255)
        return false;
    if (d.front() == '[') {
        if (d.size() < 3 || d.back() != ']')
            return false;
        for (char c : d.substr(1, d.size() - 2)) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 33 || u > 126 || c == '[' || c == ']' || c == '\\')
                return false;
        }
        return true;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = d.find('.', start);
        // On the last label dot is npos, and the huge count that results is cut to the end of the
        // text by substr. For "a." the second label is empty, so a trailing dot is refused.
        const std::string_view label = d.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-';
            if (!ok)
                return false;
        }
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

using contracts::support::ascii_lower;

// Ignores ASCII case in the whole address, the part before the @ included.
bool same_address(std::string_view a, std::string_view b) {
    return contracts::support::ascii_iequals(a, b);
}

// The field name, then optional spaces or tabs before the colon (the obsolete form readers
// still accept, so the writer must treat it alike).
bool starts_with_field(std::string_view line, std::string_view name) {
    // The line must be longer than the name, which keeps the indexing below in range and leaves
    // room for a colon. With the name "Bcc", "bcc :" matches and "Bccx:" does not.
    if (line.size() <= name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (ascii_lower(line[i]) != ascii_lower(name[i]))
            return false;
    }
    std::size_t at = name.size();
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        ++at;
    return at < line.size() && line[at] == ':';
}

// The header section's lines, each with its line end, up to (not including) the empty line.
// A line ends at CR LF, a bare CR or a bare LF: the line model of data_body, which writes each
// of them as CR LF, so that no header the server will see as a line escapes this reading.
struct HeaderLine {
    std::size_t start;
    std::size_t end;        // after the line end
    std::string_view text;  // without the line end
};

// For "A: 1\r\nB: 2\n\nbody" the lines span 0 to 6 and 6 to 11, and the empty line at 11 ends the
// reading. Each text is a view into the message, which must outlive the result. A message without
// an empty line is read as headers to its end.
std::vector<HeaderLine> header_lines(std::string_view message) {
    std::vector<HeaderLine> lines;
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t brk = message.find_first_of("\r\n", at);
        std::size_t end = message.size();
        if (brk != std::string_view::npos) {
            const bool crlf =
                message[brk] == '\r' && brk + 1 < message.size() && message[brk + 1] == '\n';
            end = brk + (crlf ? 2 : 1);
        }
        const std::string_view text =
            message.substr(at, (brk == std::string_view::npos ? message.size() : brk) - at);
        if (text.empty())
            break;
        lines.push_back({at, end, text});
        at = end;
    }
    return lines;
}

// A line that begins with a space or tab belongs to the field above it, so callers must carry that
// field's state over to it.
bool continuation(std::string_view text) {
    return !text.empty() && (text.front() == ' ' || text.front() == '\t');
}

// Where in the transaction a reply was awaited. Until the final "." nothing has been handed
// over, so only a missing answer to it leaves the outcome open.
enum class Stage : std::uint8_t { Sender, Recipient, Data, Final };

// The failure a reply (or its absence) stands for; nullopt when the step succeeded.
std::optional<ProviderError> failure_of(Stage stage, const Result<SmtpReply>& reply,
                                        std::string_view recipient = {}) {
    // The upper bounds are exclusive: DATA succeeds with 354 alone, the other stages with 200 to
    // 299. A 250 in answer to DATA thus falls through to the unexpected-reply error.
    const int wanted_low = stage == Stage::Data ? 354 : 200;
    const int wanted_high = stage == Stage::Data ? 355 : 300;
    if (!reply) {
        // The message may have been accepted although the answer was lost, so the transport error
        // is replaced by the unknown-outcome one. At earlier stages the transport error is passed
        // on as it is.
        if (stage == Stage::Final)
            return ProviderError::protocol(kSubmissionUnknown);
        return reply.error();
    }
    const int code = reply->code;
    if (code >= wanted_low && code < wanted_high)
        return std::nullopt;
    if (code >= 400 && code < 500)
        return ProviderError::network(
            "The SMTP server is temporarily unavailable; try again later");
    if (code >= 500 && code < 600) {
        switch (stage) {
            case Stage::Sender:
                return ProviderError::protocol("The SMTP server refused the sender");
            case Stage::Recipient:
                return ProviderError::protocol("The SMTP server refused the recipient " +
                                               std::string(recipient));
            case Stage::Data:
            case Stage::Final:
                break;
        }
        return ProviderError::protocol("The SMTP server refused the message");
    }
    // A code outside the 2xx, 4xx and 5xx classes after the final dot, such as 354, does not tell
    // whether the message was taken, so the outcome is reported as unknown.
    if (stage == Stage::Final)
        return ProviderError::protocol(kSubmissionUnknown);
    return ProviderError::protocol("Unexpected SMTP reply; the message was not sent");
}

// BODY with 8BITMIME is added as " BODY=8BITMIME"; an empty parameter list leaves the command as
// it was.
std::string with_parameters(std::string command, const SmtpParameters& parameters) {
    for (const auto& [keyword, value] : parameters)
        command += " " + keyword + "=" + value;
    return command;
}

}  // namespace

// The addresses are later placed between angle brackets in SMTP commands. Neither local form nor
// the domain lets CR or LF through, so an accepted address cannot end the command line early.
bool valid_mailbox(std::string_view address) {
    // The last @ is the separator, since a quoted local part may hold one itself, as in
    // "a@b"@example.org.
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || address.size() > 320)
        return false;
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    if (local.size() > 64)
        return false;
    return (valid_dot_string(local) || valid_quoted_string(local)) && valid_domain(domain);
}

// Turns ".a\nb" into "..a\r\nb\r\n.\r\n". The doubled dot keeps a line of the message from being
// taken for the end mark, a dot alone on its line.
std::string data_body(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 5);
    bool line_start = true;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            // Skips the LF of a CR LF pair, which would otherwise be written as a second line end.
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
                ++i;
            line_start = true;
            continue;
        }
        if (line_start && c == '.')
            out += '.';
        out += c;
        line_start = false;
    }
    // The end mark must stand on its own line, so an unfinished last line is closed first. An
    // empty message still has line_start set, hence the separate test; it yields "\r\n.\r\n".
    if (!line_start || out.empty())
        out += "\r\n";
    out += ".\r\n";
    return out;
}

// "To: a\r\nBcc: b\r\n c\r\n\r\nhi" becomes "To: a\r\n\r\nhi". Every Bcc field goes, together with
// its continuation lines, and all other bytes are kept unchanged.
std::string without_bcc(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    // Everything before this offset has been either copied or dropped. Moving it past a line
    // without appending is what removes the line.
    std::size_t copied = 0;
    bool dropping = false;
    for (const HeaderLine& line : header_lines(message)) {
        if (continuation(line.text)) {
            if (!dropping)
                out.append(message.substr(copied, line.end - copied));
            copied = line.end;
            continue;
        }
        dropping = starts_with_field(line.text, "Bcc");
        if (!dropping)
            out.append(message.substr(copied, line.end - copied));
        copied = line.end;
    }
    // Adds the rest, from the empty line on. Body text that looks like a Bcc field is not touched,
    // because header_lines stops at that empty line.
    out.append(message.substr(copied));
    return out;
}

// Uses the first Message-ID field and joins its folded lines, so "Message-ID:\r\n <x@y>" gives
// "<x@y>". A missing or blank field gives an empty string.
std::string message_id_of(std::string_view message) {
    std::string value;
    bool inside = false;
    for (const HeaderLine& line : header_lines(message)) {
        if (inside && continuation(line.text)) {
            value += line.text;
            continue;
        }
        if (inside)
            break;
        if (starts_with_field(line.text, "Message-ID")) {
            inside = true;
            value = std::string(line.text.substr(line.text.find(':') + 1));
        }
    }
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = value.find_last_not_of(" \t");
    return value.substr(first, last - first + 1);
}

// The arguments are taken by value because the coroutine still uses them after it has been
// suspended. One refused recipient ends the whole submission before DATA, so no recipient gets the
// message in that case.
runtime::Task<Result<void>> submit(SubmissionContext context, contracts::support::Bytes message,
                                   contracts::model::SmtpEnvelope envelope) {
    const auto invalid = [] {
        return std::unexpected(ProviderError::protocol("Invalid SMTP envelope"));
    };
    if (envelope.to.empty() || !valid_mailbox(envelope.from))
        co_return invalid();
    for (const std::string& to : envelope.to) {
        if (!valid_mailbox(to))
            co_return invalid();
    }
    const bool own =
        std::any_of(context.identities.begin(), context.identities.end(),
                    [&](const std::string& id) { return same_address(id, envelope.from); });
    if (!own)
        co_return std::unexpected(
            ProviderError::protocol("The sender is not an address of this account"));

    const SmtpOptions options = context.options;
    auto opened =
        co_await connection::open_smtp_session(context.smtp, context.credentials, options);
    if (!opened)
        co_return std::unexpected(opened.error());
    SmtpSession session = std::move(*opened);

    SmtpParameters sender_parameters;
    SmtpParameters recipient_parameters;
    // A message with 8-bit bytes is declared as such where the server offers it, so that the
    // server neither refuses nor mangles it as 7-bit text.
    const bool eight_bit =
        std::any_of(message.begin(), message.end(), [](std::uint8_t byte) { return byte >= 0x80; });
    if (eight_bit && session.extensions().contains("8BITMIME")) {
        push_smtp_parameter(sender_parameters, "BODY", "8BITMIME");
    }
    if (envelope.request_delivery_receipt) {
        // EHLO resets any open mail transaction, so this has to come before MAIL FROM.
        auto hello = co_await session.command("EHLO localhost");
        std::size_t length = 0;
        if (hello) {
            // Each reply line counts as its length plus 6: two lines of 10 characters add up to
            // 32, to be held against the limit.
            for (const std::string& line : hello->lines)
                length += line.size() + 6;
        }
        if (!hello || hello->code < 200 || hello->code >= 300 || length > kEhloReplyLimit) {
            session.close();
            co_return std::unexpected(ProviderError::network("SMTP capability check failed"));
        }
        bool dsn = false;
        // Starts at 1 because the first line of an EHLO reply names the server rather than an
        // extension.
        for (std::size_t i = 1; i < hello->lines.size(); ++i) {
            std::string keyword = hello->lines[i].substr(0, hello->lines[i].find(' '));
            std::transform(keyword.begin(), keyword.end(), keyword.begin(), [](char c) {
                return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
            });
            // The keyword was cut at the first space and put in upper case, so "dsn" and "DSN"
            // followed by arguments both match.
            dsn = dsn || keyword == "DSN";
        }
        if (!dsn) {
            // The session still works here, so it is ended with quit; the failed check above
            // closes it outright.
            co_await session.quit(options.client);
            co_return std::unexpected(ProviderError::unsupported(
                "This SMTP server does not advertise delivery receipts (DSN)"));
        }
        // RET=HDRS asks that reports carry only the headers of the message. It belongs to the
        // sender command, while NOTIFY is given for each recipient.
        push_smtp_parameter(sender_parameters, "RET", "HDRS");
        push_smtp_parameter(recipient_parameters, "NOTIFY", "SUCCESS,FAILURE,DELAY");
    }

    const auto fail = [&](ProviderError error) {
        session.close();
        return std::unexpected(std::move(error));
    };
    auto mail = co_await session.command(
        with_parameters("MAIL FROM:<" + envelope.from + ">", sender_parameters));
    if (auto failed = failure_of(Stage::Sender, mail))
        co_return fail(std::move(*failed));
    for (const std::string& to : envelope.to) {
        auto rcpt =
            co_await session.command(with_parameters("RCPT TO:<" + to + ">", recipient_parameters));
        if (auto failed = failure_of(Stage::Recipient, rcpt, to))
            co_return fail(std::move(*failed));
    }
    auto data = co_await session.command("DATA");
    if (auto failed = failure_of(Stage::Data, data))
        co_return fail(std::move(*failed));
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
    // Bcc has to go first, while the text is still the plain message; the end mark is added last.
    std::string body = data_body(without_bcc(text));
    // The body is a separate copy by now. The view named text points into message and must not be
    // read after this.
    message.clear();
    auto accepted = co_await session.send_data(std::move(body), context.timeouts.data_block,
                                               context.timeouts.data_termination);
    if (auto failed = failure_of(Stage::Final, accepted))
        co_return fail(std::move(*failed));
    // The server has already accepted the message, so whatever comes of the quit does not change
    // the result.
    co_await session.quit(options.client);
    co_return Result<void>{};
}

}  // namespace quillmere::imap::mail
