#pragma once

// A raw message parsed by GMime, flattened into the system's part list with the text-body,
// HTML-body and attachment lists. Owns every GMime object it refers to; the raw bytes must
// outlive it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gmime_support.hpp"

namespace quillmere::mime::detail {

// The parser options of every reading: the fallback charsets of 8-bit header text.
ParserOptionsPtr reading_options();
// RFC 5322 field name (printable ASCII but the colon), optional blanks, then the colon.
bool starts_with_header_field(std::span<const std::uint8_t> raw);

enum class BodyKind : std::uint8_t { Text, Html, Binary, InlineBinary, Message, Multipart };

struct Part {
    // Borrowed from the tree: a GMimePart, GMimeMultipart or GMimeMessagePart.
    GMimeObject* object = nullptr;
    BodyKind kind = BodyKind::Binary;
    // Lower-case media type as GMime resolved it (defaults included), for classification.
    std::string type{};
    std::string subtype{};
    std::vector<std::size_t> children{};
    // An attached message's own bytes [start, end) within the raw message.
    std::optional<std::pair<std::size_t, std::size_t>> nested_span{};
};

class ParsedMessage {
  public:
    // Nothing when the bytes are no message by our rule (a header field must come first) or
    // break the nesting and part bounds.
    static std::unique_ptr<ParsedMessage> parse(std::span<const std::uint8_t> raw);

    GMimeMessage* message() const { return message_.get(); }
    GMimeParserOptions* options() const { return options_.get(); }
    const std::vector<Part>& parts() const { return parts_; }
    const std::vector<std::size_t>& text_body() const { return text_body_; }
    const std::vector<std::size_t>& html_body() const { return html_body_; }
    const std::vector<std::size_t>& attachments() const { return attachments_; }
    bool is_attachment(std::size_t index) const;

    // The decoded content of a part (UTF-8 text for text and HTML bodies).
    std::string content(std::size_t index) const;
    // The decoded text of a text or HTML part.
    std::string text(std::size_t index) const;

    // The last header of that name in a header list (ASCII case ignored), raw value.
    static const char* last_header(GMimeObject* object, const char* name);
    // Content-Type, filename/name and Content-ID of a part, by the summary's rules.
    std::string attachment_mime_type(std::size_t index) const;
    std::optional<std::string> attachment_filename(std::size_t index) const;
    std::optional<std::string> content_id(std::size_t index) const;

    ParsedMessage(const ParsedMessage&) = delete;
    ParsedMessage& operator=(const ParsedMessage&) = delete;
    ~ParsedMessage();

  private:
    ParsedMessage() = default;
    std::optional<std::pair<std::size_t, std::size_t>> nested_bytes(
        GMimeMessage* nested, const std::vector<std::string>& boundaries) const;
    bool flatten(GMimeObject* object, std::size_t depth, std::vector<std::string>& boundaries);
    void classify(std::size_t index, std::string_view multipart_type, bool in_alternative,
                  std::vector<std::size_t>* html, std::vector<std::size_t>* text);
    std::optional<std::string> jmap_name(std::size_t index) const;

    std::span<const std::uint8_t> raw_{};
    ParserOptionsPtr options_{};
    GByteArray* array_ = nullptr;
    GPtr<GMimeStream> stream_{};
    GPtr<GMimeMessage> message_{};
    std::vector<Part> parts_{};
    std::vector<std::size_t> text_body_{};
    std::vector<std::size_t> html_body_{};
    std::vector<std::size_t> attachments_{};
};

}  // namespace quillmere::mime::detail
