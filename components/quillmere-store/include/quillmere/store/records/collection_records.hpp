// The store's records of a contact row and of the collections that hold contacts and tasks.
// Each record owns its texts and lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/store/records/message_records.hpp"

namespace quillmere::store::records {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::support::Digest;

// A `contacts` row with the account of its address book in `remote.account_id`.
struct Contact {
    LocalId id;
    LocalId addressbook_id;
    // A row that never reached a server carries its own id as `remote_id`.
    RemoteRef remote;
    std::string uid;
    Digest vcard_blob_hash{};
    std::string display_name;
    std::string given;
    std::string family;
    std::string org;
    std::string title;
    std::vector<Labelled> emails;
    std::vector<Labelled> phones;
    std::vector<Labelled> addresses;
    std::optional<Digest> photo_blob_hash;
    std::string notes;
    // Equal to `remote.remote_rev`.
    std::optional<std::string> etag;

    friend bool operator==(const Contact&, const Contact&) = default;
};

enum class AddressBookKind : std::uint8_t { Personal, Directory };

// An `addressbooks` row; `remote.account_id` is the account the listing was asked for.
struct AddressBook {
    LocalId id;
    std::string name;
    RemoteRef remote;
    std::optional<std::string> sync_token;
    bool is_default = false;
    bool can_write = false;
    AddressBookKind kind = AddressBookKind::Personal;

    friend bool operator==(const AddressBook&, const AddressBook&) = default;
};

// A `task_lists` row.
struct TaskList {
    LocalId id;
    LocalId account_id;
    RemoteRef remote;
    std::string name;
    std::string colour;
    bool can_write = false;
    std::optional<std::string> sync_token;

    friend bool operator==(const TaskList&, const TaskList&) = default;
};

}  // namespace quillmere::store::records
