/*
 * Turns JSON text into a value tree and a tree back into text. Reading takes one value from the
 * Reader and then requires the input to end. Writing walks the tree with an explicit stack of open
 * containers: write_or_open emits scalars at once and pushes arrays and objects, and write_value
 * advances the top of the stack until nothing is open. The codec for double also accepts numbers
 * that were read as integers.
 */
#include "quillmere/contracts/json/value.hpp"

#include <algorithm>
#include <vector>

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::json {

std::expected<Value, Error> parse_value(std::string_view text) {
    Reader reader(text);
    auto value = reader.read_value();
    if (!value)
        return value;
    // A complete value is not enough: if finish() fails, its error replaces the value already
    // read.
    if (auto end = reader.finish(); !end)
        return std::unexpected(std::move(end.error()));
    return value;
}

namespace {

using TreeMember = std::pair<const std::string, Value>;

// A container being written: its members in writing order and the next one to write.
struct OpenContainer {
    // Points into the caller's tree, as members does, so the tree must stay alive and unchanged
    // until the write ends.
    const Value* value;
    std::size_t next = 0;
    std::vector<const TreeMember*> members;  // objects only
};

// Writes a scalar, or opens a container and pushes it (its members come later).
void write_or_open(Writer& writer, const Value& value, MemberOrder order,
                   std::vector<OpenContainer>& open) {
    switch (value.type()) {
        case Value::value_t::boolean:
            writer.boolean(value.get<bool>());
            return;
        case Value::value_t::number_integer:
            writer.signed_integer(value.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned:
            writer.unsigned_integer(value.get<std::uint64_t>());
            return;
        case Value::value_t::number_float:
            writer.floating(value.get<double>());
            return;
        case Value::value_t::string:
            writer.string(value.get_ref<const std::string&>());
            return;
        case Value::value_t::array:
            writer.begin_array();
            open.push_back({&value, 0, {}});
            return;
        case Value::value_t::object: {
            writer.begin_object();
            OpenContainer container{&value, 0, {}};
            container.members.reserve(value.size());
            for (const auto& member : value.get_ref<const Value::object_t&>())
                container.members.push_back(&member);
            if (order == MemberOrder::Sorted) {
                // Keys compare byte by byte, so "B" sorts before "a". Only the pointers move; the
                // tree keeps its own order.
                std::sort(container.members.begin(), container.members.end(),
                          [](const auto* a, const auto* b) { return a->first < b->first; });
            }
            open.push_back(std::move(container));
            return;
        }
        case Value::value_t::null:
        case Value::value_t::binary:
        case Value::value_t::discarded:
            break;
    }
    // Binary and discarded values also end up here, so a key that has already been written still
    // gets a value.
    writer.null();
}

}  // namespace

// Without recursion: a tree built in memory may be nested far deeper than any text we read.
void write_value(Writer& writer, const Value& value, MemberOrder order) {
    std::vector<OpenContainer> open;
    write_or_open(writer, value, order, open);
    // A scalar root leaves the stack empty and skips the loop. For [1,[2]] the stack grows to two
    // entries, and the inner array is closed before the outer one.
    while (!open.empty()) {
        OpenContainer& top = open.back();
        if (top.value->is_array()) {
            if (top.next == top.value->size()) {
                writer.end_array();
                open.pop_back();
                continue;
            }
            // The index advances before the child is pushed, so this array resumes at the
            // following element once the child is closed.
            const Value& element = (*top.value)[top.next++];
            write_or_open(writer, element, order, open);  // `top` may dangle from here on
        } else {
            if (top.next == top.members.size()) {
                writer.end_object();
                open.pop_back();
                continue;
            }
            // This pointer leads into the tree, not into the stack, so it stays valid when a push
            // reallocates the stack.
            const TreeMember* member = top.members[top.next++];
            writer.key(member->first);
            write_or_open(writer, member->second, order, open);
        }
    }
}

std::string to_text(const Value& value, MemberOrder order, Layout layout) {
    Writer writer(layout);
    write_value(writer, value, order);
    return writer.take();
}

std::expected<double, Error> Codec<double>::read(Reader& reader) {
    auto n = reader.read_number("f64");
    if (!n)
        return std::unexpected(std::move(n.error()));
    switch (n->form) {
        case Number::Form::Unsigned:
            // Integers beyond 2^53 may round here: 9007199254740993 becomes 9007199254740992.
            return static_cast<double>(n->u);
        case Number::Form::Signed:
            return static_cast<double>(n->i);
        case Number::Form::Float:
            break;
    }
    return n->f;
}

}  // namespace quillmere::contracts::json
