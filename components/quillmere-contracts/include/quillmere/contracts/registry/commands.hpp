#pragma once

// The registry of the front-end's IPC commands: one static table, in registration order, that
// drives the IPC dispatcher and the generated TypeScript bindings. Shell-supplied parameters
// (the migration service, the application handle) are not arguments and do not appear here.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/registry/form.hpp"
#include "quillmere/contracts/registry/type_collection.hpp"

namespace quillmere::contracts::registry {

enum class RunMode { synchronous, asynchronous };

struct ArgumentDecl {
    std::string_view param;  // declared name, snake_case
    Form form;
};

struct ResultDecl {
    Form value;
    bool fallible = true;  // value or CoreError; false for a plain value
    friend bool operator==(const ResultDecl&, const ResultDecl&) = default;
};

struct CommandDecl {
    std::string_view name;
    RunMode mode = RunMode::asynchronous;
    std::span<const ArgumentDecl> arguments;
    ResultDecl result;
};

// The 17 commands in registration order.
std::span<const CommandDecl> command_table();
// The command of that name, or nullptr.
const CommandDecl* find_command(std::string_view name);

struct Argument {
    std::string param;     // snake_case, as declared
    std::string wire_key;  // lowerCamelCase key in the call payload
    Form form;
    friend bool operator==(const Argument&, const Argument&) = default;
};

struct CommandEntry {
    std::string name;
    std::string function_name;  // lowerCamelCase bindings function
    RunMode mode = RunMode::asynchronous;
    std::vector<Argument> arguments;
    ResultDecl result;
    std::string doc;
    bool deprecated = false;
    friend bool operator==(const CommandEntry&, const CommandEntry&) = default;
};

// Builds the 17 entries in table order and registers every named type an argument or result
// reaches (for a fallible result also CoreError). A second call on the same collection gives
// equal entries and registers nothing new.
std::vector<CommandEntry> collect_commands(TypeCollection& types);

// Values of an enumeration that the front-end needs at run time, exported by the bindings as
// one constant list of wire names (the states in which a run is finished, say).
struct ListDecl {
    std::string_view name;  // lowerCamelCase constant name
    const TypeDecl* type = nullptr;
    std::span<const std::string_view> values;
};

// The lists in export order.
std::span<const ListDecl> list_table();

// The named type of the registry with that name (one of the 32), or nullptr.
const TypeDecl* find_type(std::string_view name);

}  // namespace quillmere::contracts::registry
