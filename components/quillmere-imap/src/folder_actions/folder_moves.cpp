#include <algorithm>

#include "folder_actions/helpers.hpp"
#include "quillmere/imap/message_ref.hpp"
#include "text/text_rules.hpp"

namespace quillmere::imap::folder_actions {

namespace {

using contracts::identity::RemoteRef;
using contracts::model::FolderRole;
using contracts::support::RemoteFolder;

ProviderError denied() {
    return ProviderError::auth(contracts::provider::AuthKind::PermissionDenied);
}

const RemoteFolder* find_folder(const std::vector<RemoteFolder>& folders, std::string_view raw) {
    for (const RemoteFolder& f : folders) {
        if (f.remote.remote_id == raw)
            return &f;
    }
    return nullptr;
}

const RemoteFolder* find_trash(const std::vector<RemoteFolder>& folders) {
    for (const RemoteFolder& f : folders) {
        if (f.role == FolderRole::Trash)
            return &f;
    }
    return nullptr;
}

// SELECT on a session of its own, closed at once.
runtime::Task<Result<std::uint32_t>> select_uidvalidity(FolderHost& host, std::string name) {
    auto session = co_await host.open_session();
    if (!session)
        co_return std::unexpected(session.error());
    auto validity = co_await session->select(name);
    session->close();
    co_return validity;
}

// The SELECT of a witness; Conflict when its UIDVALIDITY is not the recorded one.
runtime::Task<Result<void>> verify_folder_witness(FolderHost& host, std::string name,
                                                  std::uint32_t expected) {
    auto validity = co_await select_uidvalidity(host, std::move(name));
    if (!validity)
        co_return std::unexpected(validity.error());
    if (*validity != expected)
        co_return std::unexpected(ProviderError::conflict());
    co_return Result<void>{};
}

}  // namespace

runtime::Task<Result<std::string>> hierarchy_delimiter(FolderHost& host, std::string raw_name) {
    auto session = co_await host.open_session();
    if (!session)
        co_return std::unexpected(session.error());
    auto entries = co_await session->list(std::nullopt, ListPattern::mailbox(raw_name));
    session->close();
    if (!entries)
        co_return std::unexpected(std::move(entries.error()));
    for (const ListEntry& entry : *entries) {
        if (entry.name == raw_name) {
            if (entry.delimiter && !entry.delimiter->empty())
                co_return *entry.delimiter;
            break;
        }
    }
    co_return std::unexpected(
        ProviderError::unsupported("This IMAP server does not support folder hierarchy"));
}

runtime::Task<Result<RemoteRef>> prepare_folder_move(FolderHost& host, RemoteRef folder,
                                                     std::optional<std::string> new_name) {
    if (auto valid = validate_folder_reference(host.account_id(), folder); !valid) {
        co_return std::unexpected(valid.error());
    }
    auto folders = co_await host.list_folders();
    if (!folders)
        co_return std::unexpected(folders.error());
    const RemoteFolder* source = find_folder(*folders, folder.remote_id);
    if (source == nullptr)
        co_return std::unexpected(ProviderError::not_found());
    if (source->role)
        co_return std::unexpected(denied());
    auto delimiter = co_await hierarchy_delimiter(host, folder.remote_id);
    if (!delimiter)
        co_return std::unexpected(delimiter.error());
    const std::string& src = folder.remote_id;
    auto split = split_once(src, *delimiter);
    const std::string last_level(split ? split->second : std::string_view(src));

    MovePlan plan;
    plan.source = src;
    plan.delimiter = *delimiter;
    if (!new_name) {
        const RemoteFolder* trash = find_trash(*folders);
        if (trash == nullptr) {
            co_return std::unexpected(
                ProviderError::unsupported("Synchronize the IMAP Trash folder first"));
        }
        const std::string& trash_name = trash->remote.remote_id;
        if (starts_with_pair(src, trash_name, *delimiter)) {
            co_return std::unexpected(ProviderError::conflict());
        }
        plan.version = 1;
        plan.trash = trash_name;
        plan.target = trash_name + *delimiter + last_level + std::string(kRelocationMarker) +
                      hex128(random_suffix());
    } else {
        auto encoded = mail::encode_folder_name(*new_name);
        if (new_name->empty() || new_name->find(*delimiter) != std::string::npos ||
            text::has_control(*new_name) || !encoded) {
            co_return std::unexpected(ProviderError::conflict());
        }
        plan.version = 2;
        plan.target = (split ? std::string(split->first) + *delimiter : std::string()) + *encoded;
    }
    if (find_folder(*folders, plan.target) != nullptr) {
        co_return std::unexpected(ProviderError::conflict());
    }
    for (const RemoteFolder& f : *folders) {
        const std::string& name = f.remote.remote_id;
        if (!in_tree(name, src, *delimiter))
            continue;
        if (f.role)
            co_return std::unexpected(denied());
        auto validity = co_await select_uidvalidity(host, name);
        if (!validity)
            co_return std::unexpected(validity.error());
        plan.witnesses.push_back({name, plan.target + name.substr(src.size()), *validity});
    }
    folder.remote_rev = write_move_plan(plan);
    co_return folder;
}

runtime::Task<Result<void>> verify_completed_move(FolderHost& host, MovePlan plan) {
    auto folders = co_await host.list_folders();
    if (!folders)
        co_return std::unexpected(folders.error());
    for (const RemoteFolder& f : *folders) {
        if (in_tree(f.remote.remote_id, plan.source, plan.delimiter)) {
            co_return std::unexpected(ProviderError::conflict());
        }
    }
    if (plan.version == 1) {
        const RemoteFolder* trash = find_folder(*folders, plan.trash);
        if (trash == nullptr || trash->role != FolderRole::Trash) {
            co_return std::unexpected(ProviderError::conflict());
        }
    }
    for (const MoveWitness& w : plan.witnesses) {
        const RemoteFolder* moved = find_folder(*folders, w.after);
        if (moved == nullptr)
            co_return std::unexpected(ProviderError::conflict());
        if (moved->role)
            co_return std::unexpected(denied());
        if (auto ok = co_await verify_folder_witness(host, w.after, w.uidvalidity); !ok) {
            co_return ok;
        }
    }
    co_return Result<void>{};
}

runtime::Task<Result<void>> apply_move_plan(FolderHost& host, RemoteRef prepared) {
    auto plan = parse_move_plan(host.account_id(), prepared);
    if (!plan)
        co_return std::unexpected(plan.error());
    auto folders = co_await host.list_folders();
    if (!folders)
        co_return std::unexpected(folders.error());
    if (find_folder(*folders, plan->source) != nullptr) {
        std::vector<const RemoteFolder*> tree;
        for (const RemoteFolder& f : *folders) {
            const std::string& name = f.remote.remote_id;
            if (in_tree(name, plan->target, plan->delimiter)) {
                co_return std::unexpected(ProviderError::conflict());
            }
            if (in_tree(name, plan->source, plan->delimiter))
                tree.push_back(&f);
        }
        if (plan->version == 1) {
            const RemoteFolder* trash = find_folder(*folders, plan->trash);
            if (trash == nullptr || trash->role != FolderRole::Trash) {
                co_return std::unexpected(ProviderError::conflict());
            }
        }
        if (tree.size() != plan->witnesses.size()) {
            co_return std::unexpected(ProviderError::conflict());
        }
        for (const RemoteFolder* f : tree) {
            const bool witnessed =
                std::any_of(plan->witnesses.begin(), plan->witnesses.end(),
                            [&](const MoveWitness& w) { return w.before == f->remote.remote_id; });
            if (f->role || !witnessed)
                co_return std::unexpected(ProviderError::conflict());
        }
        for (const MoveWitness& w : plan->witnesses) {
            if (auto ok = co_await verify_folder_witness(host, w.before, w.uidvalidity); !ok) {
                co_return ok;
            }
        }
        if (plan->version == 1) {
            // A server may list a special-use Trash it has not created yet; selecting it creates
            // it, so the rename below does not make its parent on the fly.
            if (auto trash = co_await select_uidvalidity(host, plan->trash); !trash)
                co_return std::unexpected(trash.error());
        }
        auto session = co_await host.open_session();
        if (!session)
            co_return std::unexpected(session.error());
        auto renamed = co_await session->rename(plan->source, plan->target);
        session->close();
        if (!renamed)
            co_return std::unexpected(std::move(renamed.error()));
    }
    co_return co_await verify_completed_move(host, std::move(*plan));
}

runtime::Task<Result<void>> purge_and_delete_folder(FolderHost& host, RemoteRef folder,
                                                    bool permanent) {
    constexpr std::size_t kChunk = 200;
    if (auto valid = validate_folder_reference(host.account_id(), folder); !valid) {
        co_return std::unexpected(valid.error());
    }
    auto folders = co_await host.list_folders();
    if (!folders)
        co_return std::unexpected(folders.error());
    const RemoteFolder* target = find_folder(*folders, folder.remote_id);
    if (target == nullptr) {
        if (permanent)
            co_return Result<void>{};
        co_return std::unexpected(ProviderError::not_found());
    }
    const RemoteFolder* trash = find_trash(*folders);
    if (trash == nullptr)
        co_return std::unexpected(ProviderError::conflict());
    const std::string trash_name = trash->remote.remote_id;
    auto delimiter = co_await hierarchy_delimiter(host, trash_name);
    if (!delimiter)
        co_return std::unexpected(delimiter.error());
    const std::string& name = folder.remote_id;
    const bool allowed = permanent
                             ? (!target->role && starts_with_pair(name, trash_name, *delimiter))
                             : name == trash_name;
    if (!allowed)
        co_return std::unexpected(denied());

    std::vector<const RemoteFolder*> tree;
    for (const RemoteFolder& f : *folders) {
        if (!in_tree(f.remote.remote_id, name, *delimiter))
            continue;
        if (f.role && f.remote.remote_id != trash_name)
            co_return std::unexpected(denied());
        tree.push_back(&f);
    }
    std::stable_sort(tree.begin(), tree.end(), [](const RemoteFolder* a, const RemoteFolder* b) {
        return a->remote.remote_id.size() > b->remote.remote_id.size();
    });
    for (const RemoteFolder* f : tree) {
        const std::string& raw = f->remote.remote_id;
        {
            auto session = co_await host.open_session();
            if (!session)
                co_return std::unexpected(session.error());
            if (auto selected = co_await session->select(raw); !selected) {
                co_return std::unexpected(selected.error());
            }
            auto uids = co_await session->uid_search("ALL");
            if (!uids)
                co_return std::unexpected(std::move(uids.error()));
            std::sort(uids->begin(), uids->end());
            for (std::size_t i = 0; i < uids->size(); i += kChunk) {
                const std::vector<std::uint32_t> chunk(
                    uids->begin() + static_cast<std::ptrdiff_t>(i),
                    uids->begin() +
                        static_cast<std::ptrdiff_t>(std::min(uids->size(), i + kChunk)));
                std::string set;
                for (std::uint32_t uid : chunk) {
                    if (!set.empty())
                        set += ',';
                    set += std::to_string(uid);
                }
                if (auto stored = co_await session->uid_store(set, "+FLAGS.SILENT (\\Deleted)");
                    !stored)
                    co_return std::unexpected(std::move(stored.error()));
                if (auto expunged = co_await session->uid_expunge(set); !expunged)
                    co_return std::unexpected(std::move(expunged.error()));
            }
            session->close();
        }
        if (!permanent && raw == name) {
            continue;  // Trash itself is only emptied
        }
        auto session = co_await host.open_session();
        if (!session)
            co_return std::unexpected(session.error());
        auto deleted = co_await session->delete_mailbox(raw);
        session->close();
        if (!deleted)
            co_return std::unexpected(std::move(deleted.error()));
    }
    co_return Result<void>{};
}

}  // namespace quillmere::imap::folder_actions
