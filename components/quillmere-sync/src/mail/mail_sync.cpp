/*
 * Runs one mail synchronization for an account, from the folder listing to the last commit.
 * sync_mail takes the lock, saves the folder tree and passes each folder through handle_folder,
 * which commits it at once or, when it has removals, leaves its state uncommitted in Run.
 * reconcile then asks the server where the removed messages are now, and Placements edits the
 * states so that a moved message gets an envelope in its new folder and a kept one is not removed.
 * Then commit_folder_batch receives all the states, and the stored page position is cleared last.
 * Reconciliation needs the earlier commits, because it reads the stored places of messages back.
 */
#include "quillmere/sync/mail/mail_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "quillmere/sync/lib/probe.hpp"

namespace quillmere::sync::mail {

namespace {

using contracts::provider::MailProvider;
using contracts::provider::MessageIdentity;
using contracts::provider::ProviderError;
using contracts::provider::ReconcileRequest;
using store::StoreError;

// Lets describe give one lambda for each kind of progress; a new kind without a lambda there does
// not compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// What a status shows for one step; the fraction stays empty for steps whose share of the work is
// unknown.
struct Progress {
    std::string text;
    std::optional<double> fraction;
};

// A total of zero gives no fraction instead of a division by zero; 3 of 12 gives 0.25.
std::optional<double> fraction_of(std::uint64_t done, std::uint64_t total) {
    if (total == 0)
        return std::nullopt;
    return static_cast<double>(done) / static_cast<double>(total);
}

Progress describe(const MailSyncProgress& progress) {
    return std::visit(
        Overloaded{
            [](const FindingFolders&) {
                return Progress{"Finding mail folders\u2026", {}};
            },
            [](const LoadingPreview& p) {
                return Progress{fmt::format("Loading recent mail from {}\u2026", p.folder), {}};
            },
            [](const FolderProgress& p) {
                auto text = p.folder
                                ? fmt::format("Checking {}: {} of {} folders complete", *p.folder,
                                              p.done, p.total)
                                : fmt::format("Mail folders checked: {} of {}", p.done, p.total);
                return Progress{std::move(text), fraction_of(p.done, p.total)};
            },
            [](const CheckingMoves&) {
                return Progress{"Checking moved and deleted messages\u2026", {}};
            },
            [](const Reconciling& p) {
                return Progress{
                    fmt::format("Checking moved and deleted messages: {} of {}", p.done, p.total),
                    fraction_of(p.done, p.total)};
            },
            [](const Saving&) {
                return Progress{"Saving mail changes on this computer\u2026", {}};
            },
        },
        progress);
}

// Makes a provider answer that breaks the rules look like any other provider error to the callers.
SyncError protocol(std::string_view text) {
    return SyncError(ProviderError::protocol(text));
}

// What one run keeps from its start to its end. A folder's delta is held while its folder is
// handled, a page at a time when the provider pages it; once committed only its checkpoint
// stays, so the run holds the removals of the folders that have some (for the reconciliation
// and the final batch) and no more.
struct Run {
    // Both references belong to the caller of sync_mail and are used after suspensions, so they
    // must outlive the coroutine.
    const SyncContext& context;
    const actor::StatusSender& status;
    // Comes from begin_account_sync and is handed to staging, commits and position writes. Being a
    // member, it lives as long as the run.
    SharedLock lock;
    contracts::support::AccountSettings settings;
    MailProvider* provider = nullptr;
    // The remote ids of the folders the server listed in this run. They are moved into the final
    // batch, so on_server must not be asked after that.
    std::set<std::string> server_folder_ids{};
    // One entry for each handled folder. Placements and reconcile address them by index, so none
    // may be added, removed or reordered while those work.
    std::vector<FolderSyncState> states{};
    std::vector<std::string> warnings{};
    // Where an earlier run stopped between two pages of a folder, as it was at this run's start.
    std::optional<store::remote::SyncPagePosition> position{};
    // Together with position, decides whether a stored position has to be cleared at the end.
    bool position_written = false;

    bool on_server(const store::Folder& folder) const {
        return server_folder_ids.contains(folder.remote.remote_id);
    }
};

// The stored messages of a folder when its full listing began, in the store's order: those no
// answer of the listing names have left the folder.
class Unlisted {
  public:
    // Starts over on each call, which a restarted listing relies on. An id that occurs twice is
    // kept once, at its first place, and false means not named yet.
    void hold(const std::vector<store::messages::ServerMessageRef>& refs) {
        listed_.clear();
        order_.clear();
        for (const auto& ref : refs) {
            auto [entry, made] = listed_.try_emplace(ref.remote.remote_id, false);
            if (made)
                order_.push_back(&*entry);
        }
    }

    // Marks only ids held at the start; a message new to the folder cannot be a removal and is
    // passed over.
    void list(const MailDelta& delta) {
        for (const auto& e : delta.envelopes)
            if (auto it = listed_.find(e.remote.remote_id); it != listed_.end())
                it->second = true;
    }

    // With a, b and c held and only b listed, the result is a and c, in stored order. The marks
    // are left as they are.
    std::vector<std::string> removals() const {
        std::vector<std::string> out;
        for (const auto* entry : order_)
            if (!entry->second)
                out.push_back(entry->first);
        return out;
    }

  private:
    // Elements keep their addresses through rehashing.
    std::unordered_map<std::string, bool> listed_;
    // Keeps the stored order, which the hash map loses. The pointers lead into this object's own
    // map, so a copy of the object would still point into the original.
    std::vector<std::pair<const std::string, bool>*> order_;
};

// A message an earlier page of the same step removed and this page names again is in the
// folder after all (a listing of changes may see it leave and come back): its removal goes.
void drop_named_again(std::vector<std::string>& removals, const MailDelta& page) {
    // The views point into the page's strings, so the page must still own its envelopes and
    // updates when this is called.
    std::unordered_set<std::string_view> named;
    for (const auto& e : page.envelopes)
        named.insert(e.remote.remote_id);
    for (const auto& u : page.updates)
        named.insert(u.remote.remote_id);
    if (!named.empty())
        std::erase_if(removals, [&](const std::string& id) { return named.contains(id); });
}

// The envelopes, then the updates of a delta without removals, 200 at a time; the folder's
// token does not move.
runtime::Task<SyncResult<void>> stage_delta(Run& run, const MailDelta& delta,
                                            const std::optional<std::string>& expected_token,
                                            std::int64_t folder_id) {
    // With slices of 200, 450 envelopes go out as 200, 200 and 50, and an empty list makes no
    // call. A failed slice stops the staging, but the slices before it have already been handed to
    // the store.
    for (std::size_t at = 0; at < delta.envelopes.size(); at += kStagingSlice) {
        const auto end = std::min(delta.envelopes.size(), at + kStagingSlice);
        MailDelta slice{.envelopes = {delta.envelopes.begin() + static_cast<std::ptrdiff_t>(at),
                                      delta.envelopes.begin() + static_cast<std::ptrdiff_t>(end)},
                        .checkpoint = delta.checkpoint};
        auto staged = co_await stage_folder_headers(run.context, run.lock, std::move(slice),
                                                    expected_token, folder_id);
        if (!staged)
            co_return std::unexpected(std::move(staged.error()));
    }
    // Updates go in slices of their own, counted apart from the envelopes: 150 envelopes and 150
    // updates make two calls, not one of 200 and one of 100.
    for (std::size_t at = 0; at < delta.updates.size(); at += kStagingSlice) {
        const auto end = std::min(delta.updates.size(), at + kStagingSlice);
        MailDelta slice{.updates = {delta.updates.begin() + static_cast<std::ptrdiff_t>(at),
                                    delta.updates.begin() + static_cast<std::ptrdiff_t>(end)},
                        .checkpoint = delta.checkpoint};
        auto staged = co_await stage_folder_headers(run.context, run.lock, std::move(slice),
                                                    expected_token, folder_id);
        if (!staged)
            co_return std::unexpected(std::move(staged.error()));
    }
    co_return SyncResult<void>{};
}

// A folder's whole answer: kept when it removes messages, committed otherwise (staged first
// when it is large).
runtime::Task<SyncResult<FolderSyncState>> settle_folder(Run& run, FolderSyncState state) {
    // The envelopes and updates stay in memory with the removals, and the token does not move yet.
    if (!state.delta.removals.empty())
        co_return state;  // for the reconciliation and the final batch
    // A delta of exactly one slice is committed in one go and a larger one is staged first. The
    // last argument tells commit_folder_delta which way was taken.
    if (non_destructive(state.delta) <= kStagingSlice)
        co_return co_await commit_folder_delta(run.context, run.lock, std::move(state), false);
    auto staged =
        co_await stage_delta(run, state.delta, state.expected_token, state.folder.id.value());
    if (!staged)
        co_return std::unexpected(std::move(staged.error()));
    co_return co_await commit_folder_delta(run.context, run.lock, std::move(state), true);
}

// The answer for one folder, completed and written as far as it can be on its own. A listing
// the provider pages is written page by page: each page's envelopes and updates are staged
// before the next page is asked, its removals are kept, and the folder's token moves only with
// the last page. Between pages the position is stored for a later run to go on from, as long
// as going on needs nothing that only this run holds.
runtime::Task<SyncResult<FolderSyncState>> handle_folder(Run& run, store::Folder folder) {
    // Copied before the folder is moved: the state initializers below move the folder first and
    // read the token afterwards.
    const std::optional<std::string> token = folder.sync_token;
    const std::int64_t folder_id = folder.id.value();
    // A folder the server did not list loses its messages: its stored ones are held and none is
    // listed, so each becomes a removal. If it holds none, there is nothing to reconcile and it is
    // committed at once.
    if (!run.on_server(folder)) {
        auto held = co_await load_folder_refs(run.context, folder_id);
        if (!held)
            co_return std::unexpected(std::move(held.error()));
        Unlisted unlisted;
        unlisted.hold(*held);
        // The checkpoint repeats the old token, because no provider answer gave a new one.
        FolderSyncState state{
            .folder = std::move(folder),
            .expected_token = token,
            .delta = MailDelta{.removals = unlisted.removals(), .checkpoint = token.value_or("")},
            .committed = false};
        co_return co_await settle_folder(run, std::move(state));
    }

    const RemoteRef where = folder.remote;
    const bool reconciles = run.provider->supports_snapshot_reconciliation();
    // The token the listing is based on; no value means a full listing. A restart clears it, while
    // token keeps the value the store is expected to hold.
    std::optional<std::string> listed_from = token;
    std::optional<std::string> cursor;
    // True when the folder held nothing as its full listing began, so that the listing cannot turn
    // up a missing message.
    bool fresh = false;
    bool staged = false;  // pages of this listing are in the store
    // A stored position counts only for the same folder with the same token. If the token has
    // moved since, the cursor belongs to an older state and the folder begins from its current
    // token.
    if (run.position && run.position->folder_id == folder_id &&
        run.position->expected_token == token) {
        listed_from = run.position->listed_from;
        cursor = run.position->cursor;
        fresh = run.position->fresh;
        // The pages before this cursor were written by an earlier run, so the folder must end with
        // the commit for staged pages.
        staged = true;
    }
    bool retried = false;
    Unlisted unlisted;
    std::vector<std::string> removals;
    std::string checkpoint;
    for (;;) {
        // Worked out again for each page, since a restart clears listed_from and so turns a
        // listing of changes into a full one.
        const bool full = !listed_from;
        // A resumed full listing has a cursor and skips this. For providers that reconcile, such a
        // position is saved only when the folder began empty, so leaving the held set empty is
        // right.
        if (full && reconciles && !cursor) {
            // The listing begins: what the folder holds before any page is written.
            auto held = co_await load_folder_refs(run.context, folder_id);
            if (!held)
                co_return std::unexpected(std::move(held.error()));
            unlisted.hold(*held);
            fresh = held->empty();
        }
        auto page = co_await fetch_folder_page(*run.provider, where, listed_from,
                                               run.settings.sync_window, cursor);
        if (!page) {
            // A position the provider no longer accepts starts the folder once more from
            // nothing, as a token it refuses does.
            if (page.error().kind() == ProviderError::Kind::Conflict && (listed_from || cursor) &&
                !retried) {
                // One restart for each folder: a second conflict, or one on the first page of a
                // full listing, ends the run. The staged flag keeps its value, because pages
                // written before the restart are still in the store.
                retried = true;
                listed_from.reset();
                cursor.reset();
                // Removals gathered from the refused listing say nothing about the new one.
                removals.clear();
                fresh = false;
                continue;
            }
            co_return std::unexpected(SyncError(std::move(page.error())));
        }
        MailDelta& part = page->delta;
        // Each page has to be marked before its envelopes are moved out below; otherwise its
        // messages would look as if they had left the folder.
        if (full && reconciles)
            unlisted.list(part);
        // A last page that follows staged ones takes the longer way below, also after a resume.
        if (!page->next && !staged) {
            // The whole listing in one answer.
            if (full && reconciles)
                part.removals = unlisted.removals();
            FolderSyncState state{.folder = std::move(folder),
                                  .expected_token = token,
                                  .delta = std::move(part),
                                  .committed = false};
            co_return co_await settle_folder(run, std::move(state));
        }
        // Runs before this page's own removals are added, so only those of earlier pages can be
        // dropped.
        if (!removals.empty())
            drop_named_again(removals, part);
        MailDelta headers{.envelopes = std::move(part.envelopes),
                          .updates = std::move(part.updates)};
        auto staged_page = co_await stage_delta(run, headers, token, folder_id);
        if (!staged_page)
            co_return std::unexpected(std::move(staged_page.error()));
        // Frees the headers before the next page is asked for, so that a long listing does not
        // pile up in memory.
        headers = {};
        staged = true;
        std::ranges::move(part.removals, std::back_inserter(removals));
        if (!page->next) {
            checkpoint = std::move(part.checkpoint);
            // In a full listing the messages no page named replace whatever removals the pages
            // carried.
            if (full && reconciles)
                removals = unlisted.removals();
            break;
        }
        cursor = std::move(page->next);
        // A later run knows neither the removals gathered here nor the held messages, so a
        // position is saved only when there are no removals and, for a full listing that
        // reconciles, when the folder began empty. If page 3 brings the first removal, the stored
        // cursor still leads to page 3, and a later run asks for it again.
        if (removals.empty() && (!full || !reconciles || fresh)) {
            store::remote::SyncPagePosition position{.folder_id = folder_id,
                                                     .expected_token = token,
                                                     .listed_from = listed_from,
                                                     .cursor = *cursor,
                                                     .fresh = fresh};
            auto saved = co_await save_page_position(run.context, run.lock, std::move(position));
            if (!saved)
                co_return std::unexpected(std::move(saved.error()));
            run.position_written = true;
        }
    }
    // The headers are in the store already, so the state carries only the removals and the new
    // checkpoint.
    FolderSyncState state{
        .folder = std::move(folder),
        .expected_token = token,
        .delta = MailDelta{.removals = std::move(removals), .checkpoint = std::move(checkpoint)},
        .committed = false};
    // The new checkpoint waits with the removals for the final batch, although the pages are
    // already staged.
    if (!state.delta.removals.empty())
        co_return state;
    co_return co_await commit_folder_delta(run.context, run.lock, std::move(state), true);
}

// Messages found where they are now, placed into their folders' deltas by id; the removals
// and updates they replace are dropped in one pass at the end.
class Placements {
  public:
    // Holds a reference, so the states must outlive this object and keep their indexes.
    explicit Placements(std::vector<FolderSyncState>& states) : states_(states) {}

    // Adds an envelope to a folder's delta at most once. The ids already there are collected when
    // the folder is first touched, which spares a scan for each message.
    void place(std::size_t index, MessageHeader envelope) {
        FolderSyncState& state = states_[index];
        // A folder committed earlier has something to write again.
        state.committed = false;
        auto [listed, made] = listed_.try_emplace(index);
        if (made) {
            for (const auto& e : state.delta.envelopes)
                listed->second.insert(e.remote.remote_id);
        }
        std::string id = envelope.remote.remote_id;
        // Recorded even if the delta already has the envelope, because finish must drop the
        // removal in that case too.
        placed_[index].insert(id);
        if (listed->second.insert(std::move(id)).second)
            state.delta.envelopes.push_back(std::move(envelope));
    }

    // A message kept where it is: no folder removes it.
    void keep(std::string id) { kept_.insert(std::move(id)); }

    // Has to run after the last place and keep. A message that left folder A and was placed in B
    // loses only a removal in B, so A still removes it, which makes it a move. If it was placed in
    // A again, A's removal goes and it stays.
    void finish() {
        for (auto& [index, ids] : placed_) {
            auto& delta = states_[index].delta;
            std::erase_if(delta.removals, [&](const std::string& id) { return ids.contains(id); });
            std::erase_if(delta.updates,
                          [&](const auto& u) { return ids.contains(u.remote.remote_id); });
        }
        if (kept_.empty())
            return;
        // A kept message is not tied to one folder, so its removal is dropped wherever it occurs.
        for (auto& state : states_)
            std::erase_if(state.delta.removals,
                          [&](const std::string& id) { return kept_.contains(id); });
    }

  private:
    std::vector<FolderSyncState>& states_;
    // For each state index, the ids its envelopes contain, used to refuse duplicates.
    std::unordered_map<std::size_t, std::unordered_set<std::string>> listed_;
    // Only the ids placed through this object; an envelope that was in the delta from the start
    // does not cancel a removal in finish.
    std::unordered_map<std::size_t, std::unordered_set<std::string>> placed_;
    std::unordered_set<std::string> kept_;
};

using Orphans = std::map<std::string, RemoteRef, std::less<>>;

// Each message some folder of the run removes, once.
std::vector<std::string> removed_ids(const std::vector<FolderSyncState>& states) {
    // The vector keeps the order of first sight and the set catches repeats, so a message removed
    // from two folders is looked up once.
    std::vector<std::string> removed;
    std::unordered_set<std::string> removed_set;
    for (const auto& s : states)
        for (const auto& id : s.delta.removals)
            if (removed_set.insert(id).second)
                removed.push_back(id);
    return removed;
}

// Of the removed messages' stored places, those no folder of the run holds any longer.
Orphans orphans_of(const std::vector<FolderSyncState>& states,
                   std::vector<store::messages::ServerMessageRef> stored) {
    // For each id, the remote reference and the folders that hold the message. Say m is stored in
    // folders 1 and 2: if 1 removes it, 2 is left and m is no orphan; if 2 removes it as well, the
    // set is empty and it is one, unless folder 3 brings an envelope for it.
    std::unordered_map<std::string, std::pair<RemoteRef, std::set<std::int64_t>>> members;
    for (auto& ref : stored) {
        auto& entry =
            members.try_emplace(ref.remote.remote_id, ref.remote, std::set<std::int64_t>{})
                .first->second;
        entry.second.insert(ref.folder_id);
    }
    stored.clear();
    // Within a folder the removals are applied before the envelopes, so an id in both counts as
    // held. Committed folders have had their envelopes emptied by now, but the stored places were
    // read after those commits and include them.
    for (const auto& s : states) {
        for (const auto& id : s.delta.removals)
            if (auto it = members.find(id); it != members.end())
                it->second.second.erase(s.folder.id.value());
        for (const auto& e : s.delta.envelopes)
            if (auto it = members.find(e.remote.remote_id); it != members.end())
                it->second.second.insert(s.folder.id.value());
    }
    Orphans orphans;
    for (auto& [id, entry] : members)
        if (entry.second.empty())
            orphans.emplace(id, entry.first);
    return orphans;
}

// Asks every listed folder on the server for the orphans left; each one found is placed there.
runtime::Task<SyncResult<void>> place_by_folder(Run& run, Orphans& orphans,
                                                Placements& placements) {
    const LocalId account = run.context.account_id;
    // A fixed list that is not shortened as messages turn up, so one that lies in several folders
    // is placed in each. The price is one round of chunks for each folder on the server.
    std::vector<RemoteRef> remaining;
    for (const auto& [id, ref] : orphans)
        remaining.push_back(ref);
    for (std::size_t index = 0; index < run.states.size(); ++index) {
        const auto& state = run.states[index];
        if (!run.on_server(state.folder))
            continue;
        for (std::size_t at = 0; at < remaining.size(); at += kFolderReconcileChunk) {
            const auto end = std::min(remaining.size(), at + kFolderReconcileChunk);
            std::vector<RemoteRef> chunk(remaining.begin() + static_cast<std::ptrdiff_t>(at),
                                         remaining.begin() + static_cast<std::ptrdiff_t>(end));
            // Built before the chunk is moved into the call, because the answer is checked against
            // it.
            const std::set<std::string> asked = [&] {
                std::set<std::string> ids;
                for (const auto& r : chunk)
                    ids.insert(r.remote_id);
                return ids;
            }();
            const RemoteRef where = state.folder.remote;
            auto headers = co_await run.provider->fetch_headers(where, std::move(chunk));
            lib::probe_reached(lib::ProbePoint::ProviderCall);
            if (!headers)
                co_return std::unexpected(SyncError(std::move(headers.error())));
            // A message left out of the answer is simply not in this folder. One that was not
            // asked for, or that names another account or folder, ends the run.
            for (auto& h : *headers) {
                if (!asked.contains(h.remote.remote_id) || h.remote.account_id != account ||
                    h.folder.account_id != account ||
                    h.folder.remote_id != state.folder.remote.remote_id)
                    co_return std::unexpected(protocol("Invalid orphan reconciliation response"));
                // Does nothing when an earlier folder has already settled the message.
                orphans.erase(h.remote.remote_id);
                placements.place(index, std::move(h));
            }
        }
    }
    co_return SyncResult<void>{};
}

// Tells messages that left their folders apart: moved (placed where they are now), gone
// (their removals stay), or still on the server outside every listed folder (kept).
runtime::Task<SyncResult<void>> reconcile(Run& run) {
    const LocalId account = run.context.account_id;
    // Only the messages some folder removes can be orphans: their stored folders are looked
    // up by id (the folders committed so far are stored with their new envelopes).
    auto stored = co_await load_refs_of(run.context, removed_ids(run.states));
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    Orphans orphans = orphans_of(run.states, std::move(*stored));
    if (orphans.empty())
        co_return SyncResult<void>{};
    Placements placements(run.states);

    std::vector<RemoteRef> folders;
    // Leads from a folder's remote id to its state. It holds only folders on the server, so it
    // also tells which folders an answer may name.
    std::map<std::string, std::size_t, std::less<>> state_of_folder;
    for (std::size_t i = 0; i < run.states.size(); ++i)
        if (run.on_server(run.states[i].folder)) {
            folders.push_back(run.states[i].folder.remote);
            state_of_folder.emplace(run.states[i].folder.remote.remote_id, i);
        }
    // Taken before orphans shrinks, so the progress keeps the same total throughout.
    const std::uint64_t total = orphans.size();
    std::set<std::string> resolved;

    // Account-wide: where does the server hold each message now?
    std::vector<std::string> order;
    // The ids are copied because entries leave orphans while the chunks are worked through. The
    // views in chunk point into this list, so it must not change during the loop.
    for (const auto& [id, ref] : orphans)
        order.push_back(id);
    for (std::size_t at = 0; at < order.size(); at += kAccountReconcileChunk) {
        const auto end = std::min(order.size(), at + kAccountReconcileChunk);
        progress_text(run.status, Reconciling{resolved.size(), total});
        ReconcileRequest request{.folders = folders, .messages = {}};
        std::set<std::string_view> chunk;
        for (std::size_t i = at; i < end; ++i) {
            request.messages.push_back(MessageIdentity{.remote = orphans.at(order[i])});
            chunk.insert(order[i]);
        }
        auto answer = co_await run.provider->reconcile_messages(std::move(request));
        lib::probe_reached(lib::ProbePoint::ProviderCall);
        if (!answer)
            co_return std::unexpected(SyncError(std::move(answer.error())));
        // An answer without a value ends the account-wide questions; the orphans still left go to
        // the search folder by folder.
        if (!*answer)
            break;
        std::set<std::string_view> answered;
        // Each message must be answered exactly once: an id not asked for or a second answer fails
        // in this loop, and a missing one fails in the comparison after it.
        for (const auto& location : (*answer)->messages) {
            const auto& id = location.message.remote_id;
            if (!chunk.contains(id) || !answered.insert(id).second ||
                location.message.account_id != account)
                co_return std::unexpected(protocol("Invalid account reconciliation response"));
            for (const auto& f : location.now_in)
                if (f.account_id != account || !state_of_folder.contains(f.remote_id))
                    co_return std::unexpected(protocol("Invalid account reconciliation response"));
        }
        if (answered != chunk)
            co_return std::unexpected(protocol("Incomplete account reconciliation response"));
        // The answer names folders; the envelopes to place come from those folders.
        std::map<std::string, std::vector<RemoteRef>, std::less<>> asked_in;
        // A message reported in two folders is asked for in both and can get an envelope in each.
        for (const auto& location : (*answer)->messages)
            for (const auto& f : location.now_in)
                asked_in[f.remote_id].push_back(location.message);
        std::set<std::string> found;
        for (auto& [folder_id, messages] : asked_in) {
            const std::size_t index = state_of_folder.at(folder_id);
            const RemoteRef where = run.states[index].folder.remote;
            auto headers = co_await run.provider->fetch_headers(where, std::move(messages));
            lib::probe_reached(lib::ProbePoint::ProviderCall);
            if (!headers)
                co_return std::unexpected(SyncError(std::move(headers.error())));
            // The headers are checked like the locations were, since an envelope placed under the
            // wrong folder would be handed to the final batch.
            for (auto& h : *headers) {
                if (!chunk.contains(h.remote.remote_id) || h.remote.account_id != account ||
                    h.folder.account_id != account || h.folder.remote_id != folder_id)
                    co_return std::unexpected(protocol("Invalid account reconciliation response"));
                found.insert(h.remote.remote_id);
                placements.place(index, std::move(h));
            }
        }
        // An empty now_in settles a message too: nothing is placed, its removals stand, and it is
        // not asked for again below.
        for (const auto& location : (*answer)->messages) {
            const auto& id = location.message.remote_id;
            // A location whose folder no longer shows the message stays to be confirmed.
            if (!location.now_in.empty() && !found.contains(id))
                continue;
            orphans.erase(id);
            resolved.insert(id);
        }
    }
    if (!resolved.empty())
        progress_text(run.status, Reconciling{resolved.size(), total});

    // Folder by folder, for what the account-wide question did not settle.
    if (!orphans.empty()) {
        auto placed = co_await place_by_folder(run, orphans, placements);
        if (!placed)
            co_return std::unexpected(std::move(placed.error()));
    }

    // Confirmation: only a message the server no longer has is removed. One it still returns
    // (or one too large to read) lies outside every listed folder: it is kept.
    for (const auto& [id, ref] : orphans) {
        const RemoteRef message = ref;
        auto raw = co_await run.provider->fetch_raw(message);
        lib::probe_reached(lib::ProbePoint::ProviderCall);
        if (!raw && raw.error().kind() == ProviderError::Kind::NotFound)
            continue;
        // Other errors do not tell whether the message still exists, so the run ends here and
        // neither removes nor keeps it by guess.
        if (!raw && raw.error().kind() != ProviderError::Kind::TooLarge)
            co_return std::unexpected(SyncError(std::move(raw.error())));
        placements.keep(id);
        run.warnings.push_back(fmt::format(
            "Message {} is kept: the server holds it outside the synchronized folders", id));
    }
    // Needs the placements of both searches and the kept messages. An error before this point
    // leaves the states half edited, but the run then ends without the final batch.
    placements.finish();
    co_return SyncResult<void>{};
}

}  // namespace

// Starts from the current status, so the fields not set here survive. An empty fraction also
// clears the one left by the step before.
void progress_text(const actor::StatusSender& status, const MailSyncProgress& progress) {
    auto described = describe(progress);
    actor::SyncStatus next = status.borrow();
    next.status = "syncing";
    next.detail = std::move(described.text);
    next.progress = described.fraction;
    status.send(std::move(next));
}

// The probe is reached once the provider has answered, with an error or not, and before the caller
// sees the result.
runtime::Task<contracts::provider::ProviderResult<MailDelta>> fetch_folder_delta(
    MailProvider& provider, RemoteRef folder, std::optional<std::string> token,
    contracts::model::SyncWindow window) {
    auto delta = co_await provider.sync_messages(std::move(folder), std::move(token), window);
    lib::probe_reached(lib::ProbePoint::ProviderCall);
    co_return delta;
}

// Without a cursor the listing begins; with one it goes on from that page. The token decides
// between a full listing and one of changes, and must stay the same from page to page.
runtime::Task<contracts::provider::ProviderResult<MailDeltaPage>> fetch_folder_page(
    MailProvider& provider, RemoteRef folder, std::optional<std::string> token,
    contracts::model::SyncWindow window, std::optional<std::string> cursor) {
    auto page = co_await provider.sync_messages_page(std::move(folder), std::move(token), window,
                                                     std::move(cursor));
    lib::probe_reached(lib::ProbePoint::ProviderCall);
    co_return page;
}

// An error ends the run where it stands; folders committed before it are not rolled back here, and
// a saved page position is left for a later run.
runtime::Task<SyncResult<MailSyncOutcome>> sync_mail(const SyncContext& context,
                                                     const actor::StatusSender& status) {
    progress_text(status, FindingFolders{});
    auto start = co_await begin_account_sync(context);
    if (!start)
        co_return std::unexpected(std::move(start.error()));
    Run run{.context = context,
            .status = status,
            .lock = std::move(start->lock),
            .settings = std::move(start->settings)};
    // Checked before the first provider call, so that a mismatched provider never touches the
    // account's folders.
    if (context.provider->kind() != run.settings.kind)
        co_return std::unexpected(protocol("Provider does not match account"));
    run.provider = context.provider->as_mail();
    if (!run.provider)
        co_return std::unexpected(SyncError(ProviderError::unsupported("Mail synchronization")));

    auto listed = co_await run.provider->list_folders();
    lib::probe_reached(lib::ProbePoint::ProviderCall);
    if (!listed)
        co_return std::unexpected(SyncError(std::move(listed.error())));
    // The ids are gathered first because the listing is moved into save_folder_tree.
    for (const auto& f : *listed)
        run.server_folder_ids.insert(f.remote.remote_id);
    auto saved = co_await save_folder_tree(context, std::move(*listed));
    if (!saved)
        co_return std::unexpected(std::move(saved.error()));
    std::vector<store::Folder> folders = std::move(*saved);
    // Puts the inbox first, so its mail is handled before the other folders, which keep their
    // order.
    std::ranges::stable_partition(folders, [](const store::Folder& f) {
        return f.role == contracts::model::FolderRole::Inbox;
    });

    // An inbox with a sync token has been through a full run before and needs no preview.
    const auto inbox = std::ranges::find_if(folders, [](const store::Folder& f) {
        return f.role == contracts::model::FolderRole::Inbox && !f.sync_token;
    });
    if (inbox != folders.end()) {
        auto empty = co_await check_account_empty(context);
        if (!empty)
            co_return std::unexpected(std::move(empty.error()));
        // The preview is for an account that has no mail yet; otherwise the folder loop alone
        // brings the inbox up to date.
        if (*empty) {
            progress_text(status, LoadingPreview{inbox->name});
            const contracts::provider::InboxPreviewRequest request{.limit = kPreviewLimit};
            auto preview = co_await run.provider->recent_inbox_preview(request);
            lib::probe_reached(lib::ProbePoint::ProviderCall);
            // A provider that offers no preview is no failure: the run goes on without one, while
            // other errors end it.
            if (!preview && preview.error().kind() != ProviderError::Kind::Unsupported)
                co_return std::unexpected(SyncError(std::move(preview.error())));
            if (preview) {
                auto stored = co_await save_inbox_preview(context, inbox->id.value(),
                                                          std::move(preview->messages));
                if (!stored)
                    co_return std::unexpected(std::move(stored.error()));
            }
        }
    }

    // Read once, before the loop. Positions saved while the folders are handled do not change this
    // copy.
    auto position = co_await load_page_position(context);
    if (!position)
        co_return std::unexpected(std::move(position.error()));
    run.position = std::move(*position);

    const std::uint64_t total = folders.size();
    std::uint64_t done = 0;
    progress_text(status, FolderProgress{std::nullopt, done, total});
    for (auto& folder : folders) {
        // Asked before each folder, so local work that turns up midway stops the run between two
        // folders and not within one.
        auto busy = co_await check_local_work(context);
        if (!busy)
            co_return std::unexpected(std::move(busy.error()));
        if (*busy)
            co_return std::unexpected(SyncError(StoreError::busy()));
        progress_text(status, FolderProgress{folder.name, done, total});
        auto state = co_await handle_folder(run, std::move(folder));
        if (!state)
            co_return std::unexpected(std::move(state.error()));
        // The headers of a committed folder are in the store, so its state gives them up. Folders
        // with removals keep theirs for the reconciliation and the batch.
        if (state->committed) {
            state->delta.envelopes = {};
            state->delta.updates = {};
        }
        run.states.push_back(std::move(*state));
        ++done;
        progress_text(status, FolderProgress{std::nullopt, done, total});
    }

    progress_text(status, CheckingMoves{});
    // Without a removal there can be no orphan, and the provider is not asked anything more.
    if (std::ranges::any_of(run.states,
                            [](const FolderSyncState& s) { return !s.delta.removals.empty(); })) {
        if (auto r = co_await reconcile(run); !r)
            co_return std::unexpected(std::move(r.error()));
    }

    MailSyncOutcome outcome;
    // Collected before the batch takes the states and the server ids that on_server reads.
    for (const auto& s : run.states)
        if (run.on_server(s.folder))
            outcome.folders.push_back(s.folder.remote);
    progress_text(status, Saving{});
    auto warnings = co_await commit_folder_batch(context, run.lock, std::move(run.states),
                                                 std::move(run.server_folder_ids));
    if (!warnings)
        co_return std::unexpected(std::move(warnings.error()));
    // Cleared only after the batch has succeeded, so that a run that fails earlier leaves its
    // place for the next one. The first condition also covers a position from an earlier run that
    // no folder used.
    if (run.position || run.position_written) {
        if (auto r = co_await clear_page_position(context, run.lock); !r)
            co_return std::unexpected(std::move(r.error()));
    }
    // The run's own warnings come first, followed by those the final commit returned.
    outcome.warnings = std::move(run.warnings);
    outcome.warnings.insert(outcome.warnings.end(), warnings->begin(), warnings->end());
    co_return outcome;
}

}  // namespace quillmere::sync::mail
