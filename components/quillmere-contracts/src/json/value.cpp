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
    if (auto end = reader.finish(); !end)
        return std::unexpected(std::move(end.error()));
    return value;
}

void write_value(Writer& writer, const Value& value, MemberOrder order) {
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
            for (const Value& element : value)
                write_value(writer, element, order);
            writer.end_array();
            return;
        case Value::value_t::object: {
            writer.begin_object();
            if (order == MemberOrder::Sorted) {
                std::vector<const std::pair<const std::string, Value>*> members;
                members.reserve(value.size());
                for (const auto& member : value.get_ref<const Value::object_t&>())
                    members.push_back(&member);
                std::sort(members.begin(), members.end(),
                          [](const auto* a, const auto* b) { return a->first < b->first; });
                for (const auto* member : members) {
                    writer.key(member->first);
                    write_value(writer, member->second, order);
                }
            } else {
                for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
                    writer.key(name);
                    write_value(writer, member, order);
                }
            }
            writer.end_object();
            return;
        }
        case Value::value_t::null:
        case Value::value_t::binary:
        case Value::value_t::discarded:
            break;
    }
    writer.null();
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
            return static_cast<double>(n->u);
        case Number::Form::Signed:
            return static_cast<double>(n->i);
        case Number::Form::Float:
            break;
    }
    return n->f;
}

}  // namespace quillmere::contracts::json
