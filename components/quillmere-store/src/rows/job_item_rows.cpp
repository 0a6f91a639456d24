/*
 * Turns the rows of a job item query into JobItem values, each joined with its source from the
 * caller's span through the sequence number in column 0. Reads and checks record their failure in
 * one sql::Row per row, and a single test after the last read turns it into the returned error.
 */
#include <array>
#include <limits>

#include "quillmere/store/jobs.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::transfers {

namespace {

// A name's position is cast to JobItemStep, so this order must match the enum: "staged" is found
// at 1 and becomes the enumerator of value 1.
constexpr std::array<std::string_view, 6> kJobItemSteps = {"pending",  "staged",         "imported",
                                                           "verified", "source_deleted", "done"};

// The range is checked before narrowing, since 4294967296 would otherwise come out as 0 and -1 as
// 4294967295.
std::uint32_t item_u32(sql::Row& r, int index) {
    const auto v = r.get<std::int64_t>(index);
    if (r.ok() && (v < 0 || v > std::numeric_limits<std::uint32_t>::max()))
        r.fail(sqlite::Error::out_of_range(index, v));
    return static_cast<std::uint32_t>(v);
}

}  // namespace

StoreResult<std::vector<JobItem>> job_items_from_rows(
    sqlite::Statement& rows, std::span<const records::TransferSource> sources,
    LocalId target_account) {
    auto one = [&](const sqlite::Statement& row) -> sqlite::Result<JobItem> {
        sql::Row r(row);
        const auto seq = item_u32(r, 0);
        if (r.ok() && seq >= sources.size())
            r.fail(sqlite::Error::invalid_query());
        auto state = r.get<std::string>(1);
        auto reason = r.get<std::optional<std::string>>(6);
        const bool failed = state == "failed";
        const bool skipped = state == "skipped";
        std::string step_name = state;
        // A failed or skipped item names its step in column 6: state "failed" with reason
        // "imported" gives the step at position 2 and failed=true. Without a reason the row is
        // refused.
        if (r.ok() && (failed || skipped)) {
            if (!reason)
                r.fail(sqlite::Error::invalid_query());
            else
                step_name = *reason;
        }
        auto step = JobItemStep::Pending;
        if (r.ok()) {
            const auto* found = std::find(kJobItemSteps.begin(), kJobItemSteps.end(), step_name);
            if (found == kJobItemSteps.end())
                r.fail(sqlite::Error::invalid_query());
            else
                step = static_cast<JobItemStep>(found - kJobItemSteps.begin());
        }
        auto fingerprint_bytes = r.get<std::optional<sqlite::Bytes>>(2);
        std::optional<Digest> fingerprint;
        if (r.ok() && fingerprint_bytes) {
            // std::copy does not check the room at its destination, so the length is settled
            // first.
            if (fingerprint_bytes->size() != 32) {
                r.fail(sqlite::Error::invalid_query());
            } else {
                fingerprint.emplace();
                std::copy(fingerprint_bytes->begin(), fingerprint_bytes->end(),
                          fingerprint->begin());
            }
        }
        auto target_remote_id = r.get<std::optional<std::string>>(3);
        const auto attempts = item_u32(r, 4);
        auto last_error = r.get<std::optional<std::string>>(5);
        // Has to come before sources[seq] below, which does no bounds check of its own.
        if (!r.ok()) {
            auto failure = r.finish(0);
            return std::unexpected(std::move(failure.error()));
        }
        std::optional<RemoteRef> target;
        if (target_remote_id)
            target = RemoteRef{target_account, std::move(*target_remote_id), std::nullopt};
        return JobItem{
            .seq = seq,
            .source = sources[seq],
            .step = step,
            .failed = failed,
            .skipped = skipped,
            .fingerprint = fingerprint,
            .target = std::move(target),
            .attempts = attempts,
            .last_error = std::move(last_error),
        };
    };
    return sql::all_rows(rows, one);
}

}  // namespace quillmere::store::transfers
