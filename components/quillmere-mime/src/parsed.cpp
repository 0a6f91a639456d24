/*
 * Turns raw message bytes into a flat, indexed list of MIME parts and sorts the leaves into text
 * body, HTML body and attachments. Control enters at parse(), which tests the opening bytes, lets
 * GMime build a tree over the caller's buffer, has flatten() record that tree in parts_, then has
 * classify() fill the lists from it. Later queries take an index into parts_ and go back to GMime
 * objects borrowed from message_, or to a byte range of raw_, so both must stay alive while the
 * object is in use. After parse() the part list no longer changes.
 */
#include "parsed.hpp"

#include <algorithm>
#include <cstring>

#include "quillmere/mime/message.hpp"
#include "text.hpp"

namespace quillmere::mime::detail {

namespace {

// GMime finds the end of this list by the closing nullptr. UTF-8 must stay first: windows-1252
// accepts nearly every byte, so ahead of UTF-8 it would claim that text too.
const char* kFallbackCharsets[] = {"UTF-8", "windows-1252", nullptr};

std::string lower_or_empty(const char* text) {
    return text ? ascii_lower(text) : std::string{};
}

bool is_inline_media(std::string_view type) {
    return type == "image" || type == "audio" || type == "video";
}

// A part with no disposition, or with another value such as "inline", counts as not attached.
bool disposition_is_attachment(GMimeObject* object) {
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(object);
    if (d == nullptr)
        return false;
    const char* value = g_mime_content_disposition_get_disposition(d);
    return value != nullptr && ascii_iequals(value, "attachment");
}

// The value of the first parameter named `name` (ASCII case ignored), decoded, as UTF-8.
std::optional<std::string> parameter(GMimeParamList* list, std::string_view name) {
    if (list == nullptr)
        return std::nullopt;
    const int n = g_mime_param_list_length(list);
    for (int i = 0; i < n; ++i) {
        GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
        const char* pname = g_mime_param_get_name(p);
        if (pname != nullptr && ascii_iequals(pname, name)) {
            const char* value = g_mime_param_get_value(p);
            // A parameter present without a value gives an empty string, which differs from the
            // nullopt of an absent one.
            return valid_utf8_copy(value ? value : "");
        }
    }
    return std::nullopt;
}

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    // The range test drops controls, space and 8-bit bytes first. It also keeps NUL away from
    // strchr, which would match it against the end of the list.
    return u > 0x20 && u < 0x7F && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, is_token_char);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// A part's content with its transfer encoding undone, read straight into the string: a large
// body is not first gathered in a buffer of the library's own and copied out of it.
std::string decoded_content(GMimeDataWrapper* wrapper) {
    std::string out;
    GMimeStream* source = g_mime_data_wrapper_get_stream(wrapper);
    if (source == nullptr)
        return out;
    // The same part may be read more than once, so reading starts from the beginning whatever
    // position an earlier reader left.
    g_mime_stream_reset(source);
    GPtr<GMimeStream> decoded(g_mime_stream_filter_new(source));
    switch (g_mime_data_wrapper_get_encoding(wrapper)) {
        case GMIME_CONTENT_ENCODING_BASE64:
        case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
        case GMIME_CONTENT_ENCODING_UUENCODE: {
            // FALSE selects the decoder. The filter stream holds its own reference, so the local
            // one may end with this block.
            GPtr<GMimeFilter> filter(
                g_mime_filter_basic_new(g_mime_data_wrapper_get_encoding(wrapper), FALSE));
            g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), filter.get());
            break;
        }
        // 7bit, 8bit and binary content needs no filter and passes through as it is.
        default:
            break;
    }
    // This is the encoded length, which decoding does not exceed: 4000 base64 characters give at
    // most 3000 bytes. An unknown length is negative and must not reach the cast.
    const gint64 length = g_mime_stream_length(source);
    if (length > 0)
        out.reserve(static_cast<std::size_t>(length));
    char chunk[65536];
    while (true) {
        const auto n = g_mime_stream_read(decoded.get(), chunk, sizeof chunk);
        // Zero is the end and a negative count is an error; after an error the bytes read so far
        // are still returned.
        if (n <= 0)
            break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    g_mime_stream_reset(source);
    return out;
}

}  // namespace

// The name ends at the first blank, colon or non-printable byte. "Subject : x" passes, since
// blanks may precede the colon; "From abc" fails, because 'a' follows the blank; ": x" and empty
// input fail for want of a name.
bool starts_with_header_field(std::span<const std::uint8_t> raw) {
    std::size_t i = 0;
    while (i < raw.size() && raw[i] > 32 && raw[i] < 127 && raw[i] != ':')
        ++i;
    if (i == 0)
        return false;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t'))
        ++i;
    return i < raw.size() && raw[i] == ':';
}

ParserOptionsPtr reading_options() {
    ParserOptionsPtr options(g_mime_parser_options_new());
    g_mime_parser_options_set_fallback_charsets(options.get(), kFallbackCharsets);
    return options;
}

std::unique_ptr<ParsedMessage> ParsedMessage::parse(std::span<const std::uint8_t> raw) {
    ensure_gmime();
    // GMime makes a message of almost anything; ours must open with a header field.
    if (!starts_with_header_field(raw))
        return nullptr;
    // The constructor is private, so make_unique cannot reach it. From here on an early return
    // releases what was built through the destructor.
    std::unique_ptr<ParsedMessage> m(new ParsedMessage());
    m->raw_ = raw;
    m->options_ = reading_options();
    // The stream reads the caller's bytes in place; the array never owns them.
    m->array_ = g_byte_array_new();
    // The const_cast only satisfies the field's type; the stream is used for reading alone.
    m->array_->data = const_cast<guint8*>(raw.data());
    m->array_->len = static_cast<guint>(raw.size());
    m->stream_.reset(g_mime_stream_mem_new_with_byte_array(m->array_));
    // With ownership off, releasing the stream leaves array_ for the destructor, which must detach
    // the caller's bytes first.
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(m->stream_.get()), FALSE);
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(m->stream_.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    m->message_.reset(g_mime_parser_construct_message(parser.get(), m->options_.get()));
    parser.reset();
    if (!m->message_)
        return nullptr;

    // GMime can return a message object even when it found no header, so an empty list is refused
    // here.
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(m->message_.get()));
    if (headers == nullptr || g_mime_header_list_get_count(headers) == 0)
        return nullptr;

    GMimeObject* root = g_mime_message_get_mime_part(m->message_.get());
    if (root == nullptr)
        return nullptr;
    std::vector<std::string> boundaries;
    if (!m->flatten(root, 0, boundaries))
        return nullptr;
    // Index 0 is the root, because flatten() records a container before its children. The "mixed"
    // context serves a root that is itself a leaf: a lone text/plain message enters both
    // html_body_ and text_body_ as index 0.
    m->classify(0, "mixed", false, &m->html_body_, &m->text_body_);
    return m;
}

// The order matters. The tree and the stream may still refer to the array, so they go first; then
// data is set to null, because g_byte_array_free with TRUE would otherwise free memory that
// belongs to the caller.
ParsedMessage::~ParsedMessage() {
    parts_.clear();
    message_.reset();
    stream_.reset();
    if (array_ != nullptr) {
        array_->data = nullptr;
        array_->len = 0;
        g_byte_array_free(array_, TRUE);
    }
}

// Walks depth first, giving each object the next free index. For mixed[text, alternative[plain,
// html], image] the indexes run 0 to 5, and the root's children are 1, 2 and 5. False means a
// bound was passed; boundaries may then be left unbalanced, which is harmless because parse()
// drops the whole object.
bool ParsedMessage::flatten(GMimeObject* object, std::size_t depth,
                            std::vector<std::string>& boundaries) {
    if (parts_.size() >= kMaxParts || depth > kMaxNesting)
        return false;
    // Kept as an index, not a reference: the recursive calls append to parts_ and may move its
    // elements.
    const std::size_t index = parts_.size();
    parts_.push_back(Part{.object = object});
    if (GMimeContentType* ct = g_mime_object_get_content_type(object)) {
        parts_[index].type = lower_or_empty(g_mime_content_type_get_media_type(ct));
        parts_[index].subtype = lower_or_empty(g_mime_content_type_get_media_subtype(ct));
    }
    if (GMIME_IS_MULTIPART(object)) {
        parts_[index].kind = BodyKind::Multipart;
        GMimeMultipart* mp = GMIME_MULTIPART(object);
        const char* boundary = g_mime_multipart_get_boundary(mp);
        // A missing boundary is pushed as an empty string so that the pop below stays paired;
        // nested_bytes() skips empty ones.
        boundaries.emplace_back(boundary ? boundary : "");
        const int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i) {
            // The child will be appended at the current size, so its index is known before the
            // call that creates it.
            parts_[index].children.push_back(parts_.size());
            if (!flatten(g_mime_multipart_get_part(mp, i), depth + 1, boundaries))
                return false;
        }
        boundaries.pop_back();
        return true;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        parts_[index].kind = BodyKind::Message;
        GMimeMessage* nested = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (nested == nullptr)
            return true;
        // At this point the stack holds only multiparts that enclose the attached message,
        // including those of outer messages. The message's own multiparts are pushed later, during
        // the descent, and must not cut its range short.
        parts_[index].nested_span = nested_bytes(nested, boundaries);
        if (GMimeObject* inner = g_mime_message_get_mime_part(nested)) {
            parts_[index].children.push_back(parts_.size());
            return flatten(inner, depth + 1, boundaries);
        }
        return true;
    }
    // A reference is fine here, as nothing more is appended during this call.
    const Part& p = parts_[index];
    if (p.type == "text" && p.subtype == "plain") {
        parts_[index].kind = BodyKind::Text;
    } else if (p.type == "text" && p.subtype == "html") {
        parts_[index].kind = BodyKind::Html;
    } else if (is_inline_media(p.type) && !disposition_is_attachment(object)) {
        parts_[index].kind = BodyKind::InlineBinary;
    } else {
        parts_[index].kind = BodyKind::Binary;
    }
    return true;
}

// From the nested message's first header to the line break before the next boundary line of
// any enclosing multipart (the boundaries GMime itself stops at), or to the end of the bytes.
std::optional<std::pair<std::size_t, std::size_t>> ParsedMessage::nested_bytes(
    GMimeMessage* nested, const std::vector<std::string>& boundaries) const {
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(nested));
    if (headers == nullptr || g_mime_header_list_get_count(headers) == 0)
        return std::nullopt;
    GMimeHeader* first = g_mime_header_list_get_header_at(headers, 0);
    const gint64 offset = g_mime_header_get_offset(first);
    const char* name = g_mime_header_get_name(first);
    if (offset < 0 || name == nullptr)
        return std::nullopt;
    const auto start = static_cast<std::size_t>(offset);
    const std::string_view bytes(reinterpret_cast<const char*>(raw_.data()), raw_.size());
    const std::size_t name_len = std::strlen(name);
    // Offsets of a message inside an encoded part do not point into the raw bytes.
    if (start > bytes.size() || !ascii_iequals(bytes.substr(start, name_len), name)) {
        return std::nullopt;
    }
    // Without a boundary line, the message runs to the end of the bytes.
    std::size_t end = bytes.size();
    // Here line is the position of a line feed, and the text after it is the candidate boundary
    // line.
    for (std::size_t line = bytes.find('\n', start); line != std::string_view::npos;
         line = bytes.find('\n', line + 1)) {
        const std::string_view rest = bytes.substr(line + 1);
        if (!rest.starts_with("--"))
            continue;
        // A prefix match, so the closing form "--b--" ends the message as well. An empty boundary
        // would match every line that starts with "--", hence the test.
        const bool hit = std::ranges::any_of(boundaries, [&](const std::string& b) {
            return !b.empty() && rest.substr(2).starts_with(b);
        });
        if (!hit)
            continue;
        end = line;
        // The line break before a boundary belongs to the boundary. With CR at 100 and LF at 101,
        // end becomes 100 and the last byte kept is at 99.
        if (end > start && bytes[end - 1] == '\r')
            --end;
        break;
    }
    if (end < start)
        return std::nullopt;
    return std::pair{start, end};
}

std::optional<std::string> ParsedMessage::jmap_name(std::size_t index) const {
    return attachment_filename(index);
}

// RFC 8621 section 4.1.4: which leaves are text body, HTML body and attachments.
void ParsedMessage::classify(std::size_t index, std::string_view multipart_type,
                             bool in_alternative, std::vector<std::size_t>* html,
                             std::vector<std::size_t>* text) {
    const Part& container = parts_[index];
    const bool root_leaf = container.kind != BodyKind::Multipart;
    // Lets a root that is a leaf pass through the same loop as the children of a multipart.
    const std::vector<std::size_t> single{index};
    const std::vector<std::size_t>& children = root_leaf ? single : container.children;
    if (!root_leaf) {
        // A multipart's own subtype replaces the argument, which is why the recursive call can
        // pass an empty one.
        multipart_type = container.subtype;
        in_alternative = in_alternative || container.subtype == "alternative";
    }
    // The sizes on entry show, after the loop, whether this container added anything to either
    // list.
    const std::size_t text_length = text ? text->size() : 0;
    const std::size_t html_length = html ? html->size() : 0;
    const std::string sub_type = std::string(multipart_type);
    for (std::size_t i = 0; i < children.size(); ++i) {
        const std::size_t child = children[i];
        const Part& part = parts_[child];
        const bool plain = part.type == "text" && part.subtype == "plain";
        const bool is_html = part.type == "text" && part.subtype == "html";
        const bool inline_media = is_inline_media(part.type);
        // The first child may be inline even with a file name. Later ones never are in "related";
        // elsewhere a later text part needs to be nameless, while media may carry a name. So in
        // "mixed", a second text/plain named notes.txt is an attachment and a second image is not.
        const bool is_inline =
            !disposition_is_attachment(part.object) && (plain || is_html || inline_media) &&
            (i == 0 || (sub_type != "related" && (inline_media || !jmap_name(child).has_value())));
        if (part.kind == BodyKind::Multipart) {
            classify(child, "", in_alternative || part.subtype == "alternative", html, text);
        } else if (is_inline && part.kind != BodyKind::Message) {
            // Direct children of an alternative each go to the list of their own type; a part of
            // another type, or one whose list is switched off, becomes an attachment.
            if (sub_type == "alternative") {
                if (plain && text) {
                    text->push_back(child);
                } else if (is_html && html) {
                    html->push_back(child);
                } else {
                    attachments_.push_back(child);
                }
                continue;
            }
            // Inside a branch of an alternative, a plain part switches off the HTML list for the
            // rest of this container, and an HTML part the text list. For alternative[mixed[plain,
            // image]], the image then joins the text list and attachments_. The pointers are local
            // copies, so the caller's other children are unaffected.
            if (in_alternative) {
                if (plain)
                    html = nullptr;
                if (is_html)
                    text = nullptr;
            }
            if (text)
                text->push_back(child);
            if (html)
                html->push_back(child);
            // Media shown in only one of the two bodies, or in neither, is listed as an attachment
            // too.
            if ((!text || !html) && inline_media)
                attachments_.push_back(child);
        } else {
            attachments_.push_back(child);
        }
    }
    // An alternative that offered one form only lends it to the other body: with a single
    // text/plain at index 1, text grew and HTML did not, so HTML also receives 1. At most one of
    // the two copies runs, since each needs the opposite list to have grown.
    if (sub_type == "alternative" && text && html) {
        if (text_length == text->size() && html_length != html->size()) {
            for (std::size_t k = html_length; k < html->size(); ++k)
                text->push_back((*html)[k]);
        }
        if (html_length == html->size() && text_length != text->size()) {
            for (std::size_t k = text_length; k < text->size(); ++k)
                html->push_back((*text)[k]);
        }
    }
}

bool ParsedMessage::is_attachment(std::size_t index) const {
    return std::ranges::find(attachments_, index) != attachments_.end();
}

// An index out of range throws, through at(). A multipart has no content of its own, and an
// attached message is copied from the raw bytes undecoded, or is empty when its range could not be
// found.
std::string ParsedMessage::content(std::size_t index) const {
    const Part& part = parts_.at(index);
    switch (part.kind) {
        case BodyKind::Multipart:
            return {};
        case BodyKind::Message:
            if (!part.nested_span)
                return {};
            return std::string(reinterpret_cast<const char*>(raw_.data()) + part.nested_span->first,
                               part.nested_span->second - part.nested_span->first);
        case BodyKind::Text:
        case BodyKind::Html:
            return text(index);
        case BodyKind::Binary:
        case BodyKind::InlineBinary:
            break;
    }
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(part.object));
    if (wrapper == nullptr)
        return {};
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    // Writing through the wrapper undoes the transfer encoding.
    g_mime_data_wrapper_write_to_stream(wrapper, out.get());
    // The array belongs to the stream, so its bytes are copied out before the stream is released.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string ParsedMessage::text(std::size_t index) const {
    const Part& part = parts_.at(index);
    if (part.kind != BodyKind::Text && part.kind != BodyKind::Html)
        return {};
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(part.object));
    if (wrapper == nullptr)
        return {};
    const char* charset = g_mime_object_get_content_type_parameter(part.object, "charset");
    // The temporary string selects the rvalue overload, which can hand a body that is already
    // UTF-8 back without a copy.
    std::string text = charset_to_utf8(decoded_content(wrapper), charset);
    // One line-end form, so that a message stored with bare line feeds reads as its CRLF twin.
    std::size_t kept = 0;
    // Compacts in place, as kept never runs ahead of i. The four bytes "a\r\nb" become three; a CR
    // without a following LF stays.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        text[kept++] = text[i];
    }
    text.resize(kept);
    return text;
}

// Searches from the end, so the last of several duplicates wins. Null means the header is absent,
// while a header without a value gives "". The pointer is borrowed from the header list, and its
// text is still folded and encoded.
const char* ParsedMessage::last_header(GMimeObject* object, const char* name) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    if (headers == nullptr)
        return nullptr;
    for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0; --i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
        const char* hname = g_mime_header_get_name(h);
        if (hname != nullptr && ascii_iequals(hname, name)) {
            const char* value = g_mime_header_get_raw_value(h);
            return value ? value : "";
        }
    }
    return nullptr;
}

// Works from the header as written, not from Part::type, so a default supplied by GMime does not
// show. "Text/Plain; charset=x" gives text/plain, "text" gives text/octet-stream, and a missing
// header gives application/octet-stream.
std::string ParsedMessage::attachment_mime_type(std::size_t index) const {
    const char* raw = last_header(parts_.at(index).object, "Content-Type");
    if (raw == nullptr)
        return "application/octet-stream";
    // The views below point into this string, so it must live until the result is built.
    GString unfolded{g_mime_utils_header_unfold(raw)};
    std::string_view value = unfolded.get();
    value = trim(value.substr(0, value.find(';')));
    const std::size_t slash = value.find('/');
    const std::string_view type = trim(value.substr(0, slash));
    const std::string_view subtype =
        slash == std::string_view::npos ? std::string_view{} : trim(value.substr(slash + 1));
    if (!is_token(type))
        return "application/octet-stream";
    if (!is_token(subtype))
        return ascii_lower(type) + "/octet-stream";
    return ascii_lower(type) + "/" + ascii_lower(subtype);
}

// A filename parameter wins over the name parameter of Content-Type, even when it is empty; name
// is consulted only if filename is absent.
std::optional<std::string> ParsedMessage::attachment_filename(std::size_t index) const {
    GMimeObject* object = parts_.at(index).object;
    if (last_header(object, "Content-Disposition") != nullptr) {
        if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(object)) {
            if (auto v = parameter(g_mime_content_disposition_get_parameters(d), "filename")) {
                return v;
            }
        }
    }
    if (last_header(object, "Content-Type") != nullptr) {
        if (GMimeContentType* ct = g_mime_object_get_content_type(object)) {
            return parameter(g_mime_content_type_get_parameters(ct), "name");
        }
    }
    return std::nullopt;
}

std::optional<std::string> ParsedMessage::content_id(std::size_t index) const {
    const char* raw = last_header(parts_.at(index).object, "Content-ID");
    if (raw == nullptr)
        return std::nullopt;
    // Takes the id out of its angle brackets, so "<a@b>" gives "a@b". If GMime finds no id, the
    // unfolded and trimmed value is used instead.
    GString id{g_mime_utils_decode_message_id(raw)};
    if (id)
        return valid_utf8_copy(id.get());
    GString unfolded{g_mime_utils_header_unfold(raw)};
    return valid_utf8_copy(trim(unfolded.get()));
}

}  // namespace quillmere::mime::detail
