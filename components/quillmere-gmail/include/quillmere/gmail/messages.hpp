#pragma once

// Gmail message resources read into the system's records, and the message look-ups of the
// mail operations: ids of a folder, and an earlier copy of given bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/mime/message.hpp"

namespace quillmere::gmail::mail {

inline constexpr std::string_view kInvalidReceivedDate = "Invalid Gmail received date";
inline constexpr std::string_view kInvalidHeader = "Invalid Gmail message header";
inline constexpr std::string_view kMissingSizeEstimate = "Missing Gmail size estimate";
inline constexpr std::string_view kInvalidSearchText = "Invalid Gmail search text";
inline constexpr std::string_view kOutsideTrashAndSpam = "-in:trash -in:spam";

// `internalDate`: milliseconds since 1970 as a signed decimal text.
ProviderResult<model::Timestamp> parse_internal_date(const Json& value);
// The header block rebuilt from `payload.headers`: "Name: value" lines, CR and LF in values
// turned into spaces, and the closing empty line. A header whose name is no field name
// (printable ASCII but ":") is left out.
ProviderResult<std::string> header_block(const Json& message);
// Whether the part, or any part below it, names a file.
bool has_attachment_part(const Json& part);
// One message resource (read with the "metadata" format) as the summary of a message read for
// `folder`; keywords are the names of its user labels in the label table.
ProviderTask<mime::MessageSummary> parse_message_resource(const GmailProvider& provider,
                                                          Json message, RemoteRef folder);

// Every message id of the folder, optionally narrowed by the user's search text (which may
// only narrow it: its brackets and quotation marks must pair).
ProviderTask<std::vector<std::string>> list_message_ids(const GmailProvider& provider,
                                                        RemoteRef folder,
                                                        std::optional<std::string> search);
// The message of the folder whose raw bytes have `digest`; none when no candidate has. A message
// without a usable Message-ID is looked for by reading every message of the folder, unless
// `scan` is off: then none is found without a request.
ProviderTask<std::optional<RemoteRef>> find_existing_copy(GmailProvider& provider, RemoteRef folder,
                                                          support::Bytes raw,
                                                          support::Digest digest, bool scan = true);

// Deletes messages for good after proving each is in Trash; at most 256 per call.
ProviderTask<void> delete_permanently(const GmailProvider& provider,
                                      std::vector<RemoteRef> messages);

}  // namespace quillmere::gmail::mail
