/*
 * Turns the chosen collections into a migration plan, or refuses with a message at the first rule
 * they break. The two accounts are checked first, then each selection is matched against the
 * catalogue, which supplies the collection's data. The plan keeps the order of the selections, and
 * a single bad one refuses the whole plan.
 */
#include "quillmere/migration/verify/validate_plan.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace quillmere::migration::verify {

namespace {

using journal::JournalError;

std::unexpected<JournalError> refuse(std::string_view text) {
    return std::unexpected(JournalError::message(std::string(text)));
}

bool offered(const model::Catalog& catalog, model::DataKind kind, const model::RemoteRef& target,
             const model::LocalId& target_account) {
    // The revision must match as well as the id, so a target chosen under another revision than
    // the catalogue's is not offered.
    return std::any_of(catalog.destinations.begin(), catalog.destinations.end(),
                       [&](const model::Destination& d) {
                           return d.kind == kind && d.remote.account_id == target_account &&
                                  d.remote.remote_id == target.remote_id &&
                                  d.remote.remote_rev == target.remote_rev;
                       });
}

}  // namespace

std::expected<model::Plan, JournalError> validate_plan(const model::Account& source,
                                                       const model::Account& target,
                                                       const model::Catalog& catalog,
                                                       std::vector<model::Selection> selections) {
    if (source.id == target.id)
        return refuse("Choose different source and destination accounts");
    if (target.kind != contracts::model::AccountKind::Tarvexo || !target.capabilities.mail_import)
        return refuse("The destination must be a writable Tarvexo Vadudozid account");
    if (selections.empty() || selections.size() > kMaxSelections)
        return refuse("Choose at least one collection");

    std::set<std::string> seen;
    std::vector<model::Collection> collections;
    collections.reserve(selections.size());
    for (auto& selection : selections) {
        // insert reports false in `second` when the key was already there, which catches a
        // repeated selection.
        if (!seen.insert(selection.key).second)
            return refuse("Collection selected twice");
        auto found =
            std::find_if(catalog.collections.begin(), catalog.collections.end(),
                         [&](const model::Collection& c) { return c.key == selection.key; });
        if (found == catalog.collections.end())
            return refuse("Refresh the available collections");
        if (found->remote.account_id != source.id)
            return refuse("Source collection belongs to another account");

        // Works on a copy, since the target is filled in below and the catalogue must stay
        // unchanged.
        model::Collection collection = *found;
        // Mail needs no chosen destination; a target given with a mail selection is ignored.
        if (collection.kind != model::DataKind::Mail) {
            if (!selection.target)
                return refuse("Choose a destination for every collection");
            // The selection's own account is compared here because offered() takes only the id and
            // revision from it. The destination must also be of the collection's kind.
            if (selection.target->account_id != target.id ||
                !offered(catalog, collection.kind, *selection.target, target.id))
                return refuse("Choose a writable destination from this account");
            // Moved only after the checks above have finished reading it.
            collection.target = std::move(selection.target);
        }
        collections.push_back(std::move(collection));
    }

    return model::Plan{source.id, target.id, source.email, target.email, std::move(collections)};
}

}  // namespace quillmere::migration::verify
