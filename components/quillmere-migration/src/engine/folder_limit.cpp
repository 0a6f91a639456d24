/*
 * Splits a message's collections into those that fit the destination's folder limit and those that
 * do not, and turns folder names into keywords on the message. limit_folders ranks the
 * collections, takes distinct target folders until the limit is reached and reports the rest by
 * name; keep_as_keywords can then add such names to the message's metadata. Neither calls the
 * destination or keeps state between calls.
 */
#include "engine/folder_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "quillmere/contracts/model/mail_keywords.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/migration/engine/keyword_mapping.hpp"

namespace quillmere::migration::engine {

namespace {

bool is_inbox(const model::Collection& collection) {
    return collection.folder && collection.folder->role == contracts::model::FolderRole::Inbox;
}

// The collection's place in the plan; those it does not name come after.
std::size_t plan_rank(const model::Plan& plan, const model::Collection& collection) {
    // For a key the plan lacks, find gives end(), so the rank is the plan's size, greater than
    // that of any named collection.
    auto found = std::ranges::find(plan.collections, collection.key, &model::Collection::key);
    return static_cast<std::size_t>(found - plan.collections.begin());
}

// A collection without a target equals none, not even another without one, so each such collection
// uses up a place of its own.
bool same_target(const model::Collection& a, const model::Collection& b) {
    return a.target && b.target && a.target->remote_id == b.target->remote_id;
}

}  // namespace

std::optional<LimitedFolders> limit_folders(const model::Plan& plan,
                                            const std::vector<model::Collection>& collections,
                                            std::size_t limit) {
    std::vector<std::size_t> order(collections.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sorts indices, so the input stays as it came. Being stable, it keeps collections of equal
    // rank, such as several the plan lacks, in their incoming order.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        const bool inbox_a = is_inbox(collections[a]);
        const bool inbox_b = is_inbox(collections[b]);
        if (inbox_a != inbox_b)
            return inbox_a;
        return plan_rank(plan, collections[a]) < plan_rank(plan, collections[b]);
    });
    std::vector<bool> kept(collections.size(), false);
    std::vector<const model::Collection*> taken;
    bool over = false;
    for (std::size_t i : order) {
        const auto& collection = collections[i];
        const bool shared = std::ranges::any_of(taken, [&](const model::Collection* folder) {
            return same_target(*folder, collection);
        });
        // With limit 2 and ranked order Inbox, A, B, C, where C shares A's target: Inbox and A are
        // taken, B is over the limit, and C is still kept because it needs no new folder. Stopping
        // at B would lose C.
        if (!shared && taken.size() >= limit) {
            over = true;
            continue;
        }
        kept[i] = true;
        if (!shared)
            taken.push_back(&collection);
    }
    if (!over)
        return std::nullopt;
    LimitedFolders out;
    // Walks the input order, not the ranked one, so placed and left_out both follow the caller's
    // sequence.
    for (std::size_t i = 0; i < collections.size(); ++i) {
        if (kept[i])
            out.placed.push_back(collections[i]);
        else
            out.left_out.push_back(collections[i].name);
    }
    return out;
}

void keep_as_keywords(model::MessageMeta& meta, const std::vector<std::string>& folders,
                      std::optional<std::uint32_t> keyword_limit) {
    std::size_t flags = 0;
    for (const auto& flag : contracts::model::kFlagKeywords)
        if (meta.flags.*flag.flag)
            ++flags;
    for (const auto& name : folders) {
        auto keyword = destination_keyword(name);
        if (!keyword)
            continue;
        // Keywords added earlier in this loop are compared too, so two folder names that map to
        // the same keyword, letter case aside, add it once.
        const bool held = std::ranges::any_of(meta.keywords, [&](const std::string& k) {
            return contracts::support::ascii_iequals(k, *keyword);
        });
        if (held)
            continue;
        // With a limit of 5, two flags and three keywords already fill it: 3 + 2 >= 5. Returning
        // is enough, since the count never shrinks and no later name could fit.
        if (keyword_limit && meta.keywords.size() + flags >= *keyword_limit)
            return;
        meta.keywords.push_back(std::move(*keyword));
    }
}

std::string folder_limit_note(std::size_t limit) {
    return fmt::format(
        "The destination holds a message in at most {} folders. Messages in more of the "
        "selected folders are placed in {} of them (the inbox first, then in the order of the "
        "selection) and carry the names of the others as keywords.",
        limit, limit);
}

}  // namespace quillmere::migration::engine
