#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmere/contracts/support/credentials.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/net/service_hold.hpp"
#include "quillmere/net/url.hpp"
#include "transport/errors.hpp"
#include "transport/parallel_uploads.hpp"
#include "wire/records.hpp"

namespace quillmere::jmap::transport {

inline constexpr std::string_view kCoreCapability = "urn:ietf:params:jmap:core";
inline constexpr std::string_view kMailCapability = "urn:ietf:params:jmap:mail";
inline constexpr std::string_view kSubmissionCapability = "urn:ietf:params:jmap:submission";
inline constexpr std::string_view kContactsCapability = "urn:ietf:params:jmap:contacts";
inline constexpr std::string_view kCalendarsCapability = "urn:ietf:params:jmap:calendars";

// Largest JSON answer read from the server.
inline constexpr std::uint64_t kMaxJsonBody = 4'194'304;

// Time-outs and identification of every request of the transport.
struct TransportOptions {
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds call_timeout{120'000};
    // Uploads and downloads of whole messages.
    std::chrono::milliseconds transfer_timeout{600'000};
    // How long one event-stream request may stay open waiting for a change.
    std::chrono::milliseconds event_wait{900'000};
    // The wait after a round of uploads refused for their number made no progress, doubled for
    // each such round after it, up to the longest; so too the waits of a request refused as
    // throttled before it goes again. A pause the server asks for beyond the longest is the
    // caller's to wait.
    std::chrono::milliseconds refusal_wait{1'000};
    std::chrono::milliseconds longest_refusal_wait{16'000};
};

struct ServerLimits {
    std::uint64_t max_size_upload = 0;
    std::uint64_t max_size_request = 0;
    std::uint64_t max_objects_in_get = 0;
    std::uint64_t max_objects_in_set = 0;
    std::uint64_t max_calls_in_request = 0;
    // Uploads the server takes at once; 1 where the session does not say.
    std::uint64_t max_concurrent_upload = 1;
    // Of the mail account; absent where the session does not say (or says null: no limit).
    std::optional<std::uint64_t> max_mailboxes_per_email;
    std::optional<std::uint64_t> max_keywords_per_email;
    std::optional<std::uint64_t> max_size_mailbox_name;
    std::optional<std::uint64_t> max_size_attachments_per_email;
};

// The resolved session of one account. Built whole by a connection, never changed afterwards,
// shared read-only by every operation that took a handle to it.
struct JmapSession {
    std::string account_id;
    std::set<std::string> capabilities;
    bool read_only = false;
    std::string session_url;
    net::Url api_url;
    // Templates with their origin resolved against the session URL; expanded per request.
    std::string upload_template;
    std::string download_template;
    std::string event_source_template;
    ServerLimits limits;
    std::string username;
    std::string state;
    std::vector<wire::WireIdentity> identities;

    std::shared_ptr<net::HttpClient> http;
    contracts::support::Credentials credentials;
    TransportOptions options;
    // Response-body bytes received through this provider's transport.
    std::shared_ptr<std::atomic<std::uint64_t>> received_bytes;
    // A pause the server asked for holds the session's later requests until it has passed, a
    // refused sign-in ends those of the attempt: a changed password is not offered again by
    // every request.
    std::shared_ptr<net::ServiceHold> hold = std::make_shared<net::ServiceHold>();
    // How many uploads go at once, as the server's refusals taught this attempt; set with the
    // limits.
    std::shared_ptr<ParallelUploads> uploads = std::make_shared<ParallelUploads>(1);
};

using SessionHandle = std::shared_ptr<const JmapSession>;

bool has_capability(const JmapSession& session, std::string_view capability);

}  // namespace quillmere::jmap::transport
