/*
 * Generates the TypeScript bindings for the registered commands and types. export_bindings
 * collects the commands, which also fills the type collection, passes both to generate_bindings
 * and writes the text to a file. The write_ functions append whole declarations to one string,
 * while the ts_ functions return fragments and recurse through nested forms. Output order follows
 * the command table and the type collection.
 */
#include "quillmere/contracts/registry/bindings.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

namespace quillmere::contracts::registry {
namespace {

// Declared early because ts_form and ts_array_element call each other.
std::string ts_form(const Form& form);

// An element of an array type needs parentheses when it is itself a union.
std::string ts_array_element(const Form& element) {
    std::string inner = ts_form(element);
    // A list of nullable text becomes (string | null)[]; without the parentheses, string | null[]
    // would mean a string or an array of nulls.
    if (element.kind == FormKind::nullable) {
        return "(" + inner + ")";
    }
    return inner;
}

// Nullable and list forms must have an element and named forms a type, since these pointers are
// followed without a test. A named form yields just the name; its declaration is written
// separately.
std::string ts_form(const Form& form) {
    switch (form.kind) {
        case FormKind::text:
        case FormKind::date_time:
            return "string";
        case FormKind::boolean:
            return "boolean";
        case FormKind::integer:
            return "number";
        case FormKind::nullable:
            return ts_form(*form.element) + " | null";
        case FormKind::list:
            return ts_array_element(*form.element) + "[]";
        case FormKind::text_map:
            return "{ [key: string]: string }";
        case FormKind::named:
            return std::string(form.type->name);
    }
    return "unknown";
}

std::string ts_string(std::string_view text) {
    return fmt::format("\"{}\"", text);
}

std::string ts_fields(std::span<const Member> fields) {
    std::string out = "{ ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        out += fmt::format("{}{}: {}", i == 0 ? "" : "; ", fields[i].name, ts_form(fields[i].form));
    }
    return out + " }";
}

// A unit variant becomes its quoted name, the others an object with the name as sole key: Days
// with an integer value gives { Days: number }. Doubled braces in the format strings print as
// single ones.
std::string ts_variant(const TypeDecl& type, const Variant& variant) {
    std::string name = wire_variant_name(type, variant);
    switch (variant.shape) {
        case VariantShape::unit:
            return ts_string(name);
        case VariantShape::value:
            return fmt::format("{{ {}: {} }}", name, ts_form(*variant.value));
        case VariantShape::fields:
            return fmt::format("{{ {}: {} }}", name, ts_fields(variant.fields));
    }
    return ts_string(name);
}

void write_declaration(std::string& out, const TypeDecl& type) {
    if (!type.doc.empty()) {
        out += fmt::format("/** {} */\n", type.doc);
    }
    switch (type.kind) {
        case TypeKind::alias:
            out += fmt::format("export type {} = {};\n", type.name, ts_form(*type.aliased));
            break;
        case TypeKind::record:
            out += fmt::format("export type {} = {{\n", type.name);
            for (const Member& member : type.members) {
                out += fmt::format("  {}: {};\n", member.name, ts_form(member.form));
            }
            out += "};\n";
            break;
        case TypeKind::enumeration:
        // Both kinds are written as a union of their variants, so SyncWindow becomes { Days:
        // number } | "All".
        case TypeKind::tagged_union: {
            out += fmt::format("export type {} =", type.name);
            for (std::size_t i = 0; i < type.variants.size(); ++i) {
                out += fmt::format("{} {}", i == 0 ? "" : " |", ts_variant(type, type.variants[i]));
            }
            out += ";\n";
            break;
        }
    }
}

void write_list(std::string& out, const ListDecl& list) {
    std::string values;
    for (std::size_t i = 0; i < list.values.size(); ++i)
        values += fmt::format("{}{}", i == 0 ? "" : ", ", ts_string(list.values[i]));
    out +=
        fmt::format("export const {}: readonly {}[] = [{}];\n", list.name, list.type->name, values);
}

// Builds the parameter list and the argument object in one loop from the same wire keys, so the
// object can use shorthand properties. A fallible command goes through settle and resolves to a
// Result; any other returns the bare value and lets a rejection reach the caller.
void write_command(std::string& out, const CommandEntry& command) {
    std::string params;
    std::string payload;
    for (std::size_t i = 0; i < command.arguments.size(); ++i) {
        const Argument& argument = command.arguments[i];
        params +=
            fmt::format("{}{}: {}", i == 0 ? "" : ", ", argument.wire_key, ts_form(argument.form));
        payload += fmt::format("{}{}", i == 0 ? "" : ", ", argument.wire_key);
    }
    std::string args = payload.empty() ? "{}" : fmt::format("{{ {} }}", payload);
    std::string value = ts_form(command.result.value);
    if (command.result.fallible) {
        out += fmt::format(
            "export async function {}({}): Promise<Result<{}, CoreError>> {{\n"
            "  return settle(invoke<{}>(\"{}\", {}));\n"
            "}}\n",
            command.function_name, params, value, value, command.name, args);
    } else {
        out += fmt::format(
            "export async function {}({}): Promise<{}> {{\n"
            "  return invoke<{}>(\"{}\", {});\n"
            "}}\n",
            command.function_name, params, value, value, command.name, args);
    }
}

}  // namespace

// types must already hold what the commands refer to, as a form prints only a type's name. The
// helper text names CoreError in every case, so that type must be among them too; collect_commands
// registers it with each fallible command.
std::string generate_bindings(std::span<const CommandEntry> commands, const TypeCollection& types) {
    std::string out;
    out += kBindingsHeader;
    out += "\n\n";
    out +=
        "export type Result<T, E> = { status: \"ok\"; data: T } | { status: \"error\"; error: E "
        "};\n";
    out += "\n";
    // The text is a format string: {0} inserts the bridge's global name in both places, and
    // literal braces are doubled.
    out += fmt::format(
        "type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;\n"
        "\n"
        "function invoke<T>(command: string, args: Record<string, unknown>): Promise<T> {{\n"
        "  const bridge = (globalThis as {{ {0}?: Invoke }}).{0};\n"
        "  if (bridge === undefined) {{\n"
        "    return Promise.reject(new Error(\"IPC bridge unavailable\"));\n"
        "  }}\n"
        "  return bridge(command, args) as Promise<T>;\n"
        "}}\n"
        "\n"
        "// A rejection value becomes the error envelope; a script error is thrown on.\n"
        "async function settle<T>(call: Promise<T>): Promise<Result<T, CoreError>> {{\n"
        "  try {{\n"
        "    return {{ status: \"ok\", data: await call }};\n"
        "  }} catch (error) {{\n"
        "    if (error instanceof Error) {{\n"
        "      throw error;\n"
        "    }}\n"
        "    return {{ status: \"error\", error: error as CoreError }};\n"
        "  }}\n"
        "}}\n",
        kInvokeGlobal);
    for (const CommandEntry& command : commands) {
        out += "\n";
        write_command(out, command);
    }
    for (const TypeDecl* type : types.types()) {
        out += "\n";
        write_declaration(out, *type);
    }
    // A list goes with its type: bindings whose commands do not reach the type have neither.
    for (const ListDecl& list : list_table()) {
        if (types.contains(*list.type)) {
            out += "\n";
            write_list(out, list);
        }
    }
    return out;
}

std::expected<void, std::string> export_bindings(const std::filesystem::path& path) {
    TypeCollection types;
    // Must run before generate_bindings, because it fills types as it goes.
    std::vector<CommandEntry> commands = collect_commands(types);
    std::string text = generate_bindings(commands, types);
    // Binary mode keeps the line ends as written on every platform, so the output does not vary
    // with the system.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        return std::unexpected(fmt::format("cannot open {} for writing", path.string()));
    }
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so the test below also catches a write that fails only then,
    // such as on a full disk.
    file.close();
    if (!file) {
        return std::unexpected(fmt::format("cannot write {}", path.string()));
    }
    return {};
}

}  // namespace quillmere::contracts::registry
