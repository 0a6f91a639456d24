#pragma once

// Message items: the one shape they are read in, the readers that turn them into message
// records and message state, the small single-item and folder requests with their answer
// readers, moves and copies one request per item, and a folder brought up to date from its
// checkpoint.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/contracts/model/timestamp.hpp"
#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/ews/items.hpp"

namespace quillmere::ews::mail {

namespace cp = contracts::provider;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using cp::ProviderError;
using cp::ProviderResult;
using cp::ProviderTask;
using provider::SessionHandle;
using xml::SoapElement;

// A message as the mail interfaces know it.
using RemoteMessage = cp::MessageHeader;
using MessageDelta = cp::MailDelta;

// An id and its change key, as a move, copy or folder creation returns them.
struct NewId {
    std::string id;
    std::optional<std::string> change_key;

    friend bool operator==(const NewId&, const NewId&) = default;
};

ProviderError empty_item_id_error();

// The inner text of the ItemShape of message reads: IdOnly and 18 fields.
std::string message_field_uris();

bool is_message_item_kind(std::string_view local_name);
// What a mail folder holds that is copied as a message from its MIME content: messages, posts
// (IPM.Post) and items of a class Exchange names no type for.
bool is_mail_folder_item_kind(std::string_view local_name);

// "EWS message has no valid received date" is the only failure.
ProviderResult<contracts::model::MessageMeta> read_message_state(const SoapElement& item);
ProviderResult<RemoteMessage> read_message_summary(LocalId account, const RemoteRef& folder,
                                                   const SoapElement& item);

// Every item of a listing page, in order, whatever its class: a mail folder's item that is
// not a message is copied or fails at its read, never left out.
ProviderResult<std::vector<RemoteRef>> read_item_ids(const std::vector<SoapElement>& items,
                                                     const RemoteRef& folder);
ProviderResult<std::vector<std::string>> collect_item_ids(const std::vector<SoapElement>& items);

ProviderResult<std::string> categories_xml(const std::vector<std::string>& categories);

// Request documents (envelope included).
ProviderResult<std::string> get_mime_request(std::string_view item_id);
ProviderResult<std::string> delete_item_request(std::string_view item_id, bool hard);
ProviderResult<std::string> move_copy_request(std::string_view item_id, std::string_view folder_id,
                                              bool copy);
ProviderResult<std::string> create_folder_request(std::optional<std::string_view> parent_id,
                                                  std::string_view name);
ProviderResult<std::string> rename_folder_request(std::string_view folder_id,
                                                  std::string_view change_key,
                                                  std::string_view name);

// Answer readers of raw bodies.
ProviderResult<contracts::support::Bytes> read_mime_response(std::string_view body);
ProviderResult<NewId> read_single_item_id(std::string_view body, std::string_view response_message);
ProviderResult<NewId> read_create_folder_response(std::string_view body);

// The new references in item order. A failure ends the walk; items handled before it stay
// moved or copied.
ProviderTask<std::vector<RemoteRef>> move_or_copy_items(const provider::EwsProvider& provider,
                                                        std::vector<RemoteRef> items,
                                                        RemoteRef target, bool copy);

// One DeleteItem per message, in order; a message already gone counts as deleted, any other
// failure ends the walk.
ProviderTask<void> delete_message_items(const provider::EwsProvider& provider,
                                        std::vector<RemoteRef> messages, bool permanent);

// One entry per id (at most 32): the message-shaped item, an IdOnly item for a non-message
// whose fields Exchange refused, or nothing when Exchange does not know the id. With
// `with_folder`, each message names the folder that holds it (ParentFolderId).
ProviderTask<std::vector<std::optional<SoapElement>>> get_message_items(
    SessionHandle session, std::vector<std::string> ids, bool with_folder = false);

// The messages changed since `checkpoint` (received at or after `cutoff`), the ids removed,
// and the new checkpoint.
ProviderTask<MessageDelta> sync_folder_messages(const provider::EwsProvider& provider,
                                                RemoteRef folder,
                                                std::optional<std::string> checkpoint,
                                                std::optional<contracts::model::Timestamp> cutoff);

}  // namespace quillmere::ews::mail
