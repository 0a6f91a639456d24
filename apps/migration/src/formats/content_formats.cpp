#include "quillmere/app/formats/content_formats.hpp"

#include "quillmere/ical/comparison.hpp"
#include "quillmere/ical/task.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/vcard/vcard.hpp"

namespace quillmere::app::formats {

namespace {

using contracts::provider::ProviderError;

class LibraryFormats final : public migration::verify::ContentFormats {
  public:
    std::expected<void, ProviderError> parse_card(std::string_view text) const override {
        auto card = vcard::parse_card(text);
        if (!card)
            return std::unexpected(std::move(card.error()));
        return {};
    }

    std::expected<std::string, ProviderError> parse_task(std::string_view text) const override {
        auto task = ical::transfer::parse_task(text);
        if (!task)
            return std::unexpected(std::move(task.error()));
        return std::move(task->uid);
    }

    std::expected<bool, ProviderError> event_model_from_resource(
        std::string_view source, std::string_view destination) const override {
        return ical::transfer::event_model_from_resource(source, destination);
    }

    std::expected<std::size_t, ProviderError> count_attachments(
        std::span<const std::uint8_t> raw, const contracts::identity::RemoteRef&,
        const contracts::model::MessageMeta&) const override {
        return mime::count_attachments(raw);
    }
};

}  // namespace

std::shared_ptr<const migration::verify::ContentFormats> make_content_formats() {
    return std::make_shared<const LibraryFormats>();
}

}  // namespace quillmere::app::formats
