/*
 * Converts message sidecars, addresses, keywords, attachments and labels to and from JSON text.
 * Most types go through their codecs, while keywords pass through KeywordSet, which turns a JSON
 * array into a sorted set and back.
 */
#include "quillmere/store/records/message_records.hpp"

namespace quillmere::store::records {

StoreResult<std::string> MessageSidecar::to_json() const {
    // The second member is stored as empty even when this object has a value for it. The values
    // are matched by position, so a change to the order of MessageSidecar's members must be
    // repeated here.
    const MessageSidecar stored{received_at, std::nullopt, draft, submission, sent_submission};
    contracts::json::Writer writer;
    contracts::json::write(writer, stored);
    return writer.take();
}

std::expected<MessageSidecar, contracts::json::Error> MessageSidecar::from_json(
    std::string_view text) {
    return contracts::json::from_json<MessageSidecar>(text);
}

}  // namespace quillmere::store::records

namespace quillmere::store::lib {

std::expected<std::set<std::string>, cj::Error> KeywordSet::read(cj::Reader& reader) {
    auto list = cj::read<std::vector<std::string>>(reader);
    if (!list)
        return std::unexpected(std::move(list.error()));
    // The set drops duplicates and the original order: ["b","a","b"] becomes a, b. The strings are
    // moved because the list is discarded right after.
    return std::set<std::string>(std::make_move_iterator(list->begin()),
                                 std::make_move_iterator(list->end()));
}

void KeywordSet::write(cj::Writer& writer, const std::set<std::string>& keywords) {
    writer.begin_array();
    // A set iterates in sorted order, so equal sets produce the same text.
    for (const auto& keyword : keywords)
        writer.string(keyword);
    writer.end_array();
}

sqlite::Result<std::vector<records::Address>> addresses_from_json(std::string_view text) {
    return column_from_json<std::vector<records::Address>>(text);
}

sqlite::Result<std::set<std::string>> keywords_from_json(std::string_view text) {
    // Names KeywordSet as the codec, since the result type alone would not select it.
    return column_from_json_as<KeywordSet, std::set<std::string>>(text);
}

sqlite::Result<std::vector<records::AttachmentMeta>> attachments_from_json(std::string_view text) {
    return column_from_json<std::vector<records::AttachmentMeta>>(text);
}

void write_attachment(std::string& out, const records::AttachmentMeta& attachment) {
    out += cj::to_json(attachment);
}

StoreResult<std::string> attachments_to_json(std::span<const records::AttachmentMeta> list) {
    std::string out;
    // A starting capacity, not a limit on the list.
    out.reserve(128);
    write_attachment_array(out, list);
    return out;
}

StoreResult<std::string> labelled_list_to_json(std::span<const records::Labelled> list) {
    cj::Writer writer;
    writer.begin_array();
    for (const auto& labelled : list)
        cj::write(writer, labelled);
    writer.end_array();
    return writer.take();
}

}  // namespace quillmere::store::lib
