#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/migration/data_kind.hpp"
#include "quillmere/contracts/migration/run_state.hpp"

namespace quillmere::contracts::migration {

// Item counts of a run, or of one kind within a run.
struct Counts {
    std::uint64_t total = 0;            // items found by inventory
    std::uint64_t verified = 0;         // items verified at the destination
    std::uint64_t already_present = 0;  // verified items the destination already held
    std::uint64_t failed = 0;
    std::uint64_t bytes = 0;        // summed size of the verified items
    std::uint64_t attachments = 0;  // summed attachment count of the verified items

    Counts& operator+=(const Counts& other) {
        total += other.total;
        verified += other.verified;
        already_present += other.already_present;
        failed += other.failed;
        bytes += other.bytes;
        attachments += other.attachments;
        return *this;
    }
    friend bool operator==(const Counts&, const Counts&) = default;
};

struct KindCounts {
    DataKind kind;
    Counts counts;

    friend bool operator==(const KindCounts&, const KindCounts&) = default;
};

// Why a run waits and for how long; stored with the run while it waits.
struct RetryInfo {
    std::string side;                   // "source" or "destination"
    std::string operation;              // the engine step that failed
    std::optional<std::string> server;  // host name, when known
    std::optional<std::uint16_t> http_status;
    // "rate_limit", "upload_quota", "daily_quota", "unavailable", "server_busy", "connection",
    // "authentication"
    std::string reason;
    std::uint64_t delay_seconds = 0;
    // True when the server's answer fixed the delay, false when a default did.
    bool server_delay = false;

    friend bool operator==(const RetryInfo&, const RetryInfo&) = default;
};

// What a running run does between two journal writes. Held in memory only: `done` counts
// within this step and never adds to the journal's counts.
enum class ActivityKind : std::uint8_t {
    // Looking at the destination for copies an interrupted attempt may have stored; `total` is
    // the number of messages whose arrival is uncertain.
    Checking,
    // Reading back and comparing one batch's copies.
    Verifying,
    // Reading back the copies earlier runs of the same two accounts stored: `done` of them
    // found present, of `total` looked at so far in this attempt.
    Present,
};

struct Activity {
    ActivityKind kind = ActivityKind::Checking;
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    friend bool operator==(const Activity&, const Activity&) = default;
};

// The rounds that read the listed mail folders again while the copy goes on, to find what
// moved between them during the listing: the round under way (from 1) and how many of its
// folders it has read.
struct Rounds {
    std::uint64_t round = 1;
    std::uint64_t read = 0;
    std::uint64_t folders = 0;

    friend bool operator==(const Rounds&, const Rounds&) = default;
};

// The bytes a running run has moved over the network since its attempt began, and their rate
// over the last seconds: a sign of life while one large item goes out or comes back.
struct Transfer {
    std::uint64_t bytes = 0;
    std::uint64_t rate = 0;  // bytes a second

    friend bool operator==(const Transfer&, const Transfer&) = default;
};

// The state of one run as the front-end sees it. Times are Unix seconds.
struct RunView {
    std::string id;  // the run's row id in decimal
    identity::LocalId source;
    identity::LocalId target;
    RunState state = RunState::Running;
    std::string phase;
    std::string source_email;
    std::string target_email;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> finished_at;
    std::optional<std::int64_t> retry_at;
    std::optional<std::string> detail;
    std::optional<RetryInfo> retry_info;
    std::optional<std::string> current_collection;
    bool inventory_complete = false;
    // The member-wise sum of `kinds`.
    Counts counts;
    // Four entries, in the order mail, calendar, contacts, tasks.
    std::vector<KindCounts> kinds;
    std::uint64_t collections_done = 0;
    std::uint64_t collections_total = 0;
    // Only while the run is running and its engine is in such a step.
    std::optional<Activity> activity;
    // Only while the rounds go on.
    std::optional<Rounds> rounds;
    // Only while the run is running.
    std::optional<Transfer> transfer;

    friend bool operator==(const RunView&, const RunView&) = default;
};

}  // namespace quillmere::contracts::migration

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::Counts> {
    using T = quillmere::contracts::migration::Counts;
    static constexpr auto record = json::record<T>(
        "Counts", json::member("total", &T::total), json::member("verified", &T::verified),
        json::member("already_present", &T::already_present), json::member("failed", &T::failed),
        json::member("bytes", &T::bytes), json::member("attachments", &T::attachments));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::KindCounts> {
    using T = quillmere::contracts::migration::KindCounts;
    static constexpr auto record = json::record<T>("KindCounts", json::member("kind", &T::kind),
                                                   json::member("counts", &T::counts));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::RetryInfo> {
    using T = quillmere::contracts::migration::RetryInfo;
    static constexpr auto record = json::record<T>(
        "RetryInfo", json::member("side", &T::side), json::member("operation", &T::operation),
        json::member("server", &T::server), json::member("http_status", &T::http_status),
        json::member("reason", &T::reason), json::member("delay_seconds", &T::delay_seconds),
        json::member("server_delay", &T::server_delay));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::ActivityKind> {
    using ActivityKind = quillmere::contracts::migration::ActivityKind;
    static constexpr auto enumeration = json::enumeration<ActivityKind>(
        "ActivityKind", json::variant("checking", ActivityKind::Checking),
        json::variant("verifying", ActivityKind::Verifying),
        json::variant("present", ActivityKind::Present));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::Activity> {
    using T = quillmere::contracts::migration::Activity;
    static constexpr auto record =
        json::record<T>("Activity", json::member("kind", &T::kind), json::member("done", &T::done),
                        json::member("total", &T::total));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::Rounds> {
    using T = quillmere::contracts::migration::Rounds;
    static constexpr auto record =
        json::record<T>("Rounds", json::member("round", &T::round), json::member("read", &T::read),
                        json::member("folders", &T::folders));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::Transfer> {
    using T = quillmere::contracts::migration::Transfer;
    static constexpr auto record = json::record<T>("Transfer", json::member("bytes", &T::bytes),
                                                   json::member("rate", &T::rate));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::RunView> {
    using T = quillmere::contracts::migration::RunView;
    static constexpr auto record = json::record<T>(
        "RunView", json::member("id", &T::id), json::member("source", &T::source),
        json::member("target", &T::target), json::member("state", &T::state),
        json::member("phase", &T::phase), json::member("source_email", &T::source_email),
        json::member("target_email", &T::target_email), json::member("created_at", &T::created_at),
        json::member("finished_at", &T::finished_at), json::member("retry_at", &T::retry_at),
        json::member("detail", &T::detail), json::member("retry_info", &T::retry_info),
        json::member("current_collection", &T::current_collection),
        json::member("inventory_complete", &T::inventory_complete),
        json::member("counts", &T::counts), json::member("kinds", &T::kinds),
        json::member("collections_done", &T::collections_done),
        json::member("collections_total", &T::collections_total),
        json::member("activity", &T::activity), json::member("rounds", &T::rounds),
        json::member("transfer", &T::transfer));
};
