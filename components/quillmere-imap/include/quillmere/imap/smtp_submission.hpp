#pragma once

// Sending one prepared message over SMTP: envelope check, sign-in, an optional delivery-receipt
// request, one mail transaction and QUIT. Shared by every mail provider that submits through
// an SMTP server. The submission never retries. Only a missing answer to the final "." is
// reported as an unknown outcome (the server may hold the message); a refusal before it is
// definite, so the caller knows nothing was sent.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/model/mail_records.hpp"
#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/contracts/support/credentials.hpp"
#include "quillmere/imap/endpoint.hpp"
#include "quillmere/imap/smtp_session.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::imap {

struct SubmissionTimeouts {
    // Longest silence while the message body is written, per block.
    std::chrono::milliseconds data_block{180'000};
    // Wait for the server's answer after the terminating ".".
    std::chrono::milliseconds data_termination{600'000};
};

// Everything a submission needs from the account; built by the provider from its stored
// settings. Holds the password: never logged, never written out.
struct SubmissionContext {
    MailEndpoint smtp{};
    contracts::support::Credentials credentials{};
    // The addresses the account may send as; the envelope sender must be one of them.
    std::vector<std::string> identities{};
    SmtpOptions options{};
    SubmissionTimeouts timeouts{};
};

}  // namespace quillmere::imap

namespace quillmere::imap::mail {

inline constexpr std::string_view kSubmissionUnknown =
    "SMTP submission status is unknown; check Sent before retrying";

// Submits `message` to the envelope's recipients. The Bcc header is removed from what goes on
// the wire; nothing else of the message is changed except line ends, which are sent as CRLF.
runtime::Task<Result<void>> submit(SubmissionContext context, contracts::support::Bytes message,
                                   contracts::model::SmtpEnvelope envelope);

// An envelope address by the mailbox syntax of SMTP: local part (dot-atoms or a quoted
// string) "@" domain (host name or address literal), printable ASCII only.
bool valid_mailbox(std::string_view address);

// The DATA body on the wire: line ends as CRLF, a "." at the start of any line doubled, and
// the terminating "." line.
std::string data_body(std::string_view message);

// The message without its Bcc header fields (the header section only).
std::string without_bcc(std::string_view message);

// The Message-ID header's value, without surrounding white space; empty when there is none.
std::string message_id_of(std::string_view message);

}  // namespace quillmere::imap::mail
