/*
 * Lists, creates, renames and deletes mail folders over IMAP, and turns raw LIST entries into
 * folder records with parent, display name and role. The direct operations each open a session,
 * issue their commands and close it on every path after a successful open, errors included. Moves
 * planned beforehand take another route: a prepare call yields a reference that the delete or
 * rename call later parses and applies through folder_actions, and a receipt then maps old
 * references to new ones. References always carry the server's raw mailbox name, while decoded
 * text is used for display and role matching only.
 */
#include <algorithm>
#include <set>

#include "provider/helpers.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/message_ref.hpp"

namespace quillmere::imap {

namespace provider = contracts::provider;
using contracts::identity::RemoteRef;
using contracts::model::FolderRole;
using contracts::support::RemoteFolder;

namespace {

// Lower case by the Unicode rules for the letters the role names use.
std::string lower_text(std::string_view text) {
    // Each input byte yields exactly one output byte, so the reserved size is never exceeded. For
    // example "ENVOYÉS" holds C3 89 for É; 0x89 + 0x20 gives 0xA9, so the result matches the
    // "envoyés" entry in folder_role.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (c == 0xC3 && i + 1 < text.size()) {
            // Latin-1 supplement capitals (U+00C0..U+00DE, not U+00D7) to their small letters.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            out += static_cast<char>(c);
            out += static_cast<char>(next >= 0x80 && next <= 0x9E && next != 0x97 ? next + 0x20
                                                                                  : next);
            // The second byte was already copied above, so it is skipped here; without this it
            // would be appended twice.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Checks the decoded name a caller supplies, before it is encoded. Empty names, control characters
// and both slashes are refused whatever the server uses as delimiter; a delimiter such as "." is
// only known once a session is open, so callers test for it separately. Other bytes of 0x80 and
// above pass through to the encoder.
bool valid_folder_name(std::string_view name) {
    if (name.empty())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return false;
        // U+0080..U+009F in UTF-8
        if (c == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return false;
        }
    }
    return true;
}

// The delimiter of `raw` as the server lists it; absent for NIL or no such entry.
runtime::Task<Result<std::optional<std::string>>> delimiter_of(ImapSession& session,
                                                               const std::string& raw) {
    // The session stays open on every return from here; closing it is left to the caller.
    auto entries = co_await session.list(std::nullopt, ListPattern::mailbox(raw));
    if (!entries) {
        co_return std::unexpected(std::move(entries.error()));
    }
    for (const ListEntry& e : *entries) {
        // Only an exact byte match counts, so an entry under any other name cannot supply the
        // delimiter.
        if (e.name == raw)
            co_return e.delimiter;
    }
    co_return std::optional<std::string>();
}

}  // namespace

provider::ProviderTask<std::vector<RemoteFolder>> ImapProvider::list_folders() {
    auto session = co_await lib::open_session(*this);
    if (!session) {
        co_return std::unexpected(session.error());
    }
    auto pattern = ListPattern::wildcard("*");
    auto entries = co_await session->list(std::nullopt, pattern);
    // Closing before the result is examined covers success and failure with one call.
    session->close();
    if (!entries) {
        co_return std::unexpected(std::move(entries.error()));
    }
    co_return mail::folders_from_list(account_id_, *entries);
}

// Creates one folder, at the top level or under `parent`, and returns the record built locally
// instead of listing again. Name and parent are checked before connecting, so bad input costs no
// session.
provider::ProviderTask<RemoteFolder> ImapProvider::create_folder(std::optional<RemoteRef> parent,
                                                                 std::string name) {
    if (!valid_folder_name(name)) {
        co_return std::unexpected(ProviderError::protocol("Invalid folder name"));
    }
    if (parent) {
        if (auto ok = folder_actions::validate_folder_reference(account_id_, *parent); !ok) {
            co_return std::unexpected(ok.error());
        }
    }
    auto session = co_await lib::open_session(*this);
    if (!session) {
        co_return std::unexpected(session.error());
    }
    // Fallback for a top-level folder, or for a parent whose delimiter the server does not give.
    // valid_folder_name has already refused "/", so with this value the delimiter check below
    // cannot fail.
    std::string delimiter = "/";
    if (parent) {
        auto found = co_await delimiter_of(*session, parent->remote_id);
        if (!found) {
            session->close();
            co_return std::unexpected(found.error());
        }
        if (*found)
            delimiter = **found;
    }
    // A delimiter inside the name would make the server see extra levels: with ".", the name "a.b"
    // would mean "b" below "a".
    if (name.find(delimiter) != std::string::npos) {
        session->close();
        co_return std::unexpected(
            ProviderError::protocol("Folder name contains the server hierarchy delimiter"));
    }
    auto encoded = mail::encode_folder_name(name);
    if (!encoded) {
        session->close();
        co_return std::unexpected(encoded.error());
    }
    // The parent's remote_id is already in the server's form, so only the new part is encoded;
    // encoding the whole path could alter the parent's bytes. Parent "Work", delimiter "." and
    // name "Bills" give "Work.Bills".
    const std::string raw = (parent ? parent->remote_id + delimiter : std::string()) + *encoded;
    auto created = co_await session->create(raw);
    session->close();
    if (!created) {
        co_return std::unexpected(std::move(created.error()));
    }
    RemoteFolder folder{RemoteRef{account_id_, raw, std::nullopt}};
    folder.parent = parent;
    folder.name = name;
    // As the listing shows it: a parent the server named outside the encoding keeps its raw name.
    folder.full_path = mail::folder_display_name(raw);
    folder.is_subscribed = true;
    co_return folder;
}

// Shares its planner with the rename; passing no new name is what marks the request as a deletion.
provider::ProviderTask<RemoteRef> ImapProvider::prepare_folder_deletion(RemoteRef folder) {
    co_return co_await folder_actions::prepare_folder_move(*folders_, std::move(folder),
                                                           std::nullopt);
}

provider::ProviderTask<RemoteRef> ImapProvider::prepare_folder_rename(RemoteRef folder,
                                                                      std::string new_name) {
    std::optional<std::string> name = std::move(new_name);
    co_return co_await folder_actions::prepare_folder_move(*folders_, std::move(folder),
                                                           std::move(name));
}

provider::ProviderTask<void> ImapProvider::delete_folder(RemoteRef folder) {
    auto plan = folder_actions::parse_move_plan(account_id_, folder);
    if (!plan) {
        co_return std::unexpected(plan.error());
    }
    // Only version 1 plans are applied here and rename_folder takes only version 2, so a plan
    // accepted by one is a conflict for the other.
    if (plan->version != 1) {
        co_return std::unexpected(ProviderError::conflict());
    }
    co_return co_await folder_actions::apply_move_plan(*folders_, std::move(folder));
}

// Works in two modes. A reference with remote_rev set is treated as a prepared plan and is applied
// only if it agrees with `new_name`; one without it is renamed directly on the server within its
// current parent.
provider::ProviderTask<void> ImapProvider::rename_folder(RemoteRef folder, std::string new_name) {
    if (auto ok = folder_actions::validate_folder_reference(account_id_, folder); !ok) {
        co_return std::unexpected(ok.error());
    }
    if (!valid_folder_name(new_name)) {
        co_return std::unexpected(ProviderError::protocol("Invalid folder name"));
    }
    if (folder.remote_rev) {
        auto plan = folder_actions::parse_move_plan(account_id_, folder);
        if (!plan) {
            co_return std::unexpected(plan.error());
        }
        if (plan->version != 2) {
            co_return std::unexpected(ProviderError::conflict());
        }
        // An empty delimiter must be handled apart, because rfind of an empty string returns the
        // length of the target and would leave an empty last part. With target "Work/New" and "/",
        // cut is 4 and last is "New".
        const std::size_t cut =
            plan->delimiter.empty() ? std::string::npos : plan->target.rfind(plan->delimiter);
        const std::string last = cut == std::string::npos
                                     ? plan->target
                                     : plan->target.substr(cut + plan->delimiter.size());
        auto decoded = mail::decode_folder_name(last);
        if (!decoded) {
            co_return std::unexpected(decoded.error());
        }
        // The plan stores the encoded target, so its last part is decoded before comparing; a
        // caller asking for another name than the one planned gets a conflict and nothing is
        // moved.
        if (*decoded != new_name) {
            co_return std::unexpected(ProviderError::conflict());
        }
        co_return co_await folder_actions::apply_move_plan(*folders_, std::move(folder));
    }
    auto session = co_await lib::open_session(*this);
    if (!session) {
        co_return std::unexpected(session.error());
    }
    auto delimiter = co_await delimiter_of(*session, folder.remote_id);
    if (!delimiter) {
        session->close();
        co_return std::unexpected(delimiter.error());
    }
    if (*delimiter && new_name.find(**delimiter) != std::string::npos) {
        session->close();
        co_return std::unexpected(
            ProviderError::protocol("Folder name contains the server hierarchy delimiter"));
    }
    auto encoded = mail::encode_folder_name(new_name);
    if (!encoded) {
        session->close();
        co_return std::unexpected(encoded.error());
    }
    std::string target = std::move(*encoded);
    // Keeps everything up to the last delimiter and replaces only the final part: "Work/Old"
    // renamed to "New" cuts at 4 and becomes "Work/New". Without a delimiter, or at the top level,
    // the encoded name is the whole target.
    if (*delimiter) {
        const std::size_t cut = folder.remote_id.rfind(**delimiter);
        if (cut != std::string::npos)
            target = folder.remote_id.substr(0, cut) + **delimiter + target;
    }
    auto renamed = co_await session->rename(folder.remote_id, target);
    session->close();
    if (!renamed) {
        co_return std::unexpected(std::move(renamed.error()));
    }
    co_return Result<void>{};
}

// Reports where each given folder went, after the completed move has been verified. It is all or
// nothing: one invalid reference or one folder the plan has no witness for fails the whole call.
// An empty `folders` gives an empty receipt, not an absent one.
provider::ProviderTask<std::optional<provider::FolderRelocationReceipt>>
ImapProvider::folder_relocation_receipt(RemoteRef prepared, std::vector<RemoteFolder> folders) {
    auto plan = folder_actions::parse_move_plan(account_id_, prepared);
    if (!plan) {
        co_return std::unexpected(plan.error());
    }
    if (auto verified = co_await folder_actions::verify_completed_move(*folders_, *plan);
        !verified) {
        co_return std::unexpected(verified.error());
    }
    provider::FolderRelocationReceipt receipt;
    for (const RemoteFolder& folder : folders) {
        if (auto ok = folder_actions::validate_folder_reference(account_id_, folder.remote); !ok) {
            co_return std::unexpected(ok.error());
        }
        // Witnesses are matched by the raw name from before the move, so the folders must carry
        // their old references.
        const auto witness = std::find_if(plan->witnesses.begin(), plan->witnesses.end(),
                                          [&](const folder_actions::MoveWitness& w) {
                                              return w.before == folder.remote.remote_id;
                                          });
        if (witness == plan->witnesses.end()) {
            co_return std::unexpected(ProviderError::conflict());
        }
        receipt.moved.push_back(
            {folder.remote, RemoteRef{account_id_, witness->after, std::nullopt}});
    }
    co_return std::optional<provider::FolderRelocationReceipt>(std::move(receipt));
}

provider::ProviderTask<void> ImapProvider::delete_folder_permanently(RemoteRef folder) {
    co_return co_await folder_actions::purge_and_delete_folder(*folders_, std::move(folder), true);
}

// Runs the same purge as delete_folder_permanently; the final flag is the only difference between
// the two calls.
provider::ProviderTask<void> ImapProvider::empty_trash_recursively(RemoteRef trash) {
    co_return co_await folder_actions::purge_and_delete_folder(*folders_, std::move(trash), false);
}

}  // namespace quillmere::imap

namespace quillmere::imap::mail {

// Attributes sent by the server win over any guess from the name, so a folder called "Spam" that
// carries \Archive is an archive. The name table is consulted only when no attribute matches, and
// no match at all leaves the folder without a role.
std::optional<FolderRole> folder_role(const ListEntry& entry, std::string_view full_path) {
    static const std::vector<std::pair<std::string_view, FolderRole>> kAttributes = {
        {"\\All", FolderRole::All},       {"\\Archive", FolderRole::Archive},
        {"\\Drafts", FolderRole::Drafts}, {"\\Flagged", FolderRole::Flagged},
        {"\\Junk", FolderRole::Junk},     {"\\Sent", FolderRole::Sent},
        {"\\Trash", FolderRole::Trash},
    };
    for (const std::string& attribute : entry.attributes) {
        for (const auto& [name, role] : kAttributes) {
            if (attribute == name)
                return role;
        }
    }
    // Keys must be lower case UTF-8, since they are compared whole with the output of lower_text;
    // a capital here would never match.
    static const std::vector<std::pair<std::string_view, FolderRole>> kNames = {
        {"inbox", FolderRole::Inbox},
        {"drafts", FolderRole::Drafts},
        {"concepten", FolderRole::Drafts},
        {"entw\xc3\xbc"
         "rfe",
         FolderRole::Drafts},
        {"brouillons", FolderRole::Drafts},
        {"sent", FolderRole::Sent},
        {"gesendet", FolderRole::Sent},
        {"envoy\xc3\xa9s", FolderRole::Sent},
        {"sent mail", FolderRole::Sent},
        {"sent items", FolderRole::Sent},
        {"sentmessages", FolderRole::Sent},
        {"sent messages", FolderRole::Sent},
        {"verzonden items", FolderRole::Sent},
        {"junk", FolderRole::Junk},
        {"spam", FolderRole::Junk},
        {"junk e-mail", FolderRole::Junk},
        {"ongewenste e-mail", FolderRole::Junk},
        {"trash", FolderRole::Trash},
        {"corbeille", FolderRole::Trash},
        {"papierkorb", FolderRole::Trash},
        {"deleted items", FolderRole::Trash},
        {"deletedmessages", FolderRole::Trash},
        {"deleted messages", FolderRole::Trash},
        {"verwijderde items", FolderRole::Trash},
        {"archive", FolderRole::Archive},
        {"archief", FolderRole::Archive},
    };
    // Only the last part of the path is looked up: "INBOX.Sent Items" cuts after the dot and
    // becomes "sent items", which is Sent.
    const std::size_t cut = full_path.find_last_of("/.");
    const std::string last =
        lower_text(cut == std::string_view::npos ? full_path : full_path.substr(cut + 1));
    for (const auto& [name, role] : kNames) {
        if (last == name)
            return role;
    }
    return std::nullopt;
}

// Unselectable entries are left out, both as folders and as parents. Output follows the order of
// the listing, and the first entry wins when a name occurs twice.
Result<std::vector<RemoteFolder>> folders_from_list(contracts::identity::LocalId account,
                                                    const std::vector<ListEntry>& entries) {
    auto selectable = [](const ListEntry& e) {
        return std::none_of(e.attributes.begin(), e.attributes.end(), [](const std::string& a) {
            return contracts::support::ascii_iequals(a, "\\noselect") ||
                   contracts::support::ascii_iequals(a, "\\nonexistent");
        });
    };
    // Collected in a pass of its own because a child may be listed before its parent.
    std::set<std::string> names;
    for (const ListEntry& e : entries) {
        if (selectable(e))
            names.insert(e.name);
    }
    std::vector<RemoteFolder> folders;
    std::set<std::string> seen;
    for (const ListEntry& e : entries) {
        // The order of the two tests matters: an unselectable entry never reaches `seen`, so a
        // later selectable entry of the same name is still kept.
        if (!selectable(e) || !seen.insert(e.name).second)
            continue;
        RemoteFolder folder{contracts::identity::RemoteRef{account, e.name, std::nullopt}};
        std::string_view last = e.name;
        if (e.delimiter && !e.delimiter->empty()) {
            std::size_t at = e.name.rfind(*e.delimiter);
            // Climbs to the nearest ancestor that is itself listed. For "A/B/C" with "A/B"
            // unselectable, the first cut at 3 gives "A/B", which is not in the set, and the next
            // at 1 gives "A", which becomes the parent.
            while (at != std::string::npos) {
                std::string prefix = e.name.substr(0, at);
                if (names.contains(prefix)) {
                    folder.parent =
                        contracts::identity::RemoteRef{account, std::move(prefix), std::nullopt};
                    break;
                }
                // At 0, `at - 1` would wrap to the largest value and the search would start again
                // from the end, never finishing.
                if (at == 0)
                    break;
                at = e.name.rfind(*e.delimiter, at - 1);
            }
            // The name is cut at the last delimiter even if the parent found above lies further
            // up. The view points into e.name itself; a substr on the string would leave it
            // pointing at a destroyed temporary.
            const std::size_t cut = e.name.rfind(*e.delimiter);
            if (cut != std::string::npos)
                last = std::string_view(e.name).substr(cut + e.delimiter->size());
        }
        // A name outside the encoding is shown as the server wrote it rather than losing the
        // listing; the reference keeps the server's bytes either way.
        folder.full_path = folder_display_name(e.name);
        folder.name = folder_display_name(last);
        folder.role = folder_role(e, folder.full_path);
        folder.is_subscribed = true;
        folders.push_back(std::move(folder));
    }
    return folders;
}

}  // namespace quillmere::imap::mail
