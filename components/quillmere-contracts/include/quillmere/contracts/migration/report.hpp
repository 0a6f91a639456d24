#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/migration/run_view.hpp"

namespace quillmere::contracts::migration {

// The fixed statement of what a migration covers, carried by every report.
inline constexpr std::string_view kReportScope =
    "Selected collections as enumerated during this run. Source data is retained. Later source "
    "changes require a new migration. Email attachments are included in MIME; standalone Drive "
    "files are not included.";

// One failed item of a run.
struct Failure {
    std::string kind;       // the item's kind text as the journal stores it
    std::string source_id;  // the item's identifier at the source
    std::string reason;     // the item's error message

    friend bool operator==(const Failure&, const Failure&) = default;
};

struct Report {
    RunView run;
    std::vector<Failure> failures;  // in the journal's item-key order
    std::string scope;
    // What the run left out without failing an item (a label no destination keyword can hold),
    // one line each, in the order first met.
    std::vector<std::string> notes{};

    friend bool operator==(const Report&, const Report&) = default;
};

}  // namespace quillmere::contracts::migration

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::Failure> {
    using T = quillmere::contracts::migration::Failure;
    static constexpr auto record = json::record<T>("Failure", json::member("kind", &T::kind),
                                                   json::member("source_id", &T::source_id),
                                                   json::member("reason", &T::reason));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::Report> {
    using T = quillmere::contracts::migration::Report;
    static constexpr auto record = json::record<T>(
        "Report", json::member("run", &T::run), json::member("failures", &T::failures),
        json::member("scope", &T::scope), json::member("notes", &T::notes));
};
