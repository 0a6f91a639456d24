#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/contracts/support/content_reader.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "transport/session.hpp"

namespace quillmere::jmap::transport {

using contracts::provider::ProviderTask;

// `wait` and up to a quarter more, drawn anew each time: requests refused together do not all
// go again at the same moment.
std::chrono::milliseconds jittered(std::chrono::milliseconds wait);

// Adds "Authorization": Basic for a password, Bearer for a token.
void authorize_request(net::HttpRequest& request,
                       const contracts::support::Credentials& credentials);

// Status check, then the body within `limit` bytes parsed as JSON ("Server returned invalid
// JSON").
ProviderResult<Json> read_json_body(const net::HttpResponse& response, std::string_view url,
                                    std::uint64_t limit = kMaxJsonBody);

// Reads the session resource and builds the session: the account of the mail capability, the
// server limits, the endpoint templates (relative ones resolved against `session_url`).
ProviderTask<SessionHandle> fetch_session(std::shared_ptr<net::HttpClient> http,
                                          std::string session_url,
                                          contracts::support::Credentials credentials,
                                          TransportOptions options,
                                          std::shared_ptr<std::atomic<std::uint64_t>> counter);

// Whether the HTTP layer may send a call a second time by itself. A call that creates something
// (Email/import, Email/set with "create", EmailSubmission/set, ...) must reach the server at
// most once per attempt: a lost answer is settled by the caller.
enum class CallMark { Repeatable, Creates };

// One method call as far as it got.
struct CallOutcome {
    ProviderResult<Json> answer;
    // False when the server may have acted on the call although no usable answer came back: no
    // answer, any 5xx, an unreadable body or method answer, a server failure.
    bool outcome_known = true;
    // Bytes of the answer's body.
    std::uint64_t body_bytes = 0;
};
runtime::Task<CallOutcome> send_method(SessionHandle session, std::string name,
                                       std::vector<std::string> capabilities, Json arguments,
                                       CallMark mark = CallMark::Repeatable);

// One method call; the arguments object of the matching method response.
ProviderTask<Json> call_method(SessionHandle session, std::string name,
                               std::vector<std::string> capabilities, Json arguments,
                               CallMark mark = CallMark::Repeatable);

// Several method calls in one request, with the call ids "qm0", "qm1", ... in their order; at
// most the session's maxCallsInRequest of them.
struct MethodCall {
    std::string name;
    Json arguments;
};
// One request as far as it got: the whole response, for method_outcome to take each call's
// answer from.
struct RequestOutcome {
    ProviderResult<Json> response;
    // As for CallOutcome, for every call of the request.
    bool outcome_known = true;
    std::uint64_t body_bytes = 0;
};
runtime::Task<RequestOutcome> send_methods(SessionHandle session, std::vector<MethodCall> calls,
                                           std::vector<std::string> capabilities,
                                           CallMark mark = CallMark::Repeatable);
// The answer to the call at `index` of a request of send_methods.
CallOutcome method_outcome(const Json& response, std::string_view method,
                           std::string_view account_id, std::size_t index);

// Picks the answer to call id `call_id` out of a whole response (exposed for tests).
ProviderResult<Json> take_method_response(const Json& response, std::string_view method,
                                          std::string_view account_id,
                                          std::string_view call_id = "qm0");

struct UploadedBlob {
    std::string blob_id;
    std::uint64_t size = 0;
};
// The request shares `bytes`; nothing is copied. Bytes beyond the session's maxSizeUpload are
// refused unsent, named by their size and that limit.
ProviderTask<UploadedBlob> upload(SessionHandle session,
                                  std::shared_ptr<const contracts::support::Bytes> bytes,
                                  std::string type);
// Why an upload failed in a way that another try may pass.
enum class UploadRefusal : std::uint8_t {
    None,
    // The server refused it for the uploads it had open at once: 503, 429 or no connection.
    Crowded,
    // Never sent: a pause the server asked for still held the session.
    Held,
};
struct UploadAttempt {
    ProviderResult<UploadedBlob> blob;
    UploadRefusal refusal = UploadRefusal::None;
    // Of a Crowded refusal, what the server said: "HTTP 503, Too many connections".
    std::string words;
};
// upload, telling a refusal another try may pass.
runtime::Task<UploadAttempt> try_upload(SessionHandle session,
                                        std::shared_ptr<const contracts::support::Bytes> bytes,
                                        std::string type);
// try_upload of content read in pieces as it goes out. One that does not read fails with the
// reader's failure, as a refusal no other try passes; the caller shares the reader, and may
// keep it, so that it sees how far the reading went.
runtime::Task<UploadAttempt> try_upload(SessionHandle session,
                                        contracts::support::SharedContentReader content,
                                        std::string type);
// The blob's bytes, refused beyond `limit` bytes.
ProviderTask<contracts::support::Bytes> download(SessionHandle session, std::string blob_id,
                                                 std::string name, std::string type,
                                                 std::uint64_t limit);
struct DownloadedDigest {
    std::uint64_t size = 0;
    contracts::support::Digest digest{};
};
// The size and SHA-256 of the blob's bytes, hashed as they arrive (never held whole); refused
// beyond `limit` bytes.
ProviderTask<DownloadedDigest> download_digest(SessionHandle session, std::string blob_id,
                                               std::string name, std::string type,
                                               std::uint64_t limit);

// The "changed" map of one state change from the event stream: account id -> (type -> state).
using StateChange = std::map<std::string, std::map<std::string, std::string>>;
// Opens the event stream and waits up to `wait` for one state change (the server closes after
// it).
ProviderTask<StateChange> next_state_change(SessionHandle session, std::chrono::milliseconds wait);
// Reads the first "state" event of an event-stream body.
ProviderResult<std::optional<StateChange>> parse_event_stream(std::string_view body);

}  // namespace quillmere::jmap::transport
