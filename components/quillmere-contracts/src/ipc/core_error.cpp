#include "quillmere/contracts/ipc/core_error.hpp"

#include <cstddef>

#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::contracts::ipc {

namespace {

using Names = json::Codec<ErrorCode>;

// Every enumerator named once, in declaration order, so a new code cannot go unnamed.
constexpr bool names_every_code() {
    const auto& variants = Names::enumeration.variants;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (static_cast<std::size_t>(variants[i].value) != i)
            return false;
    }
    return variants.back().value == ErrorCode::ImageDownload;
}
static_assert(names_every_code());

}  // namespace

std::string_view code_name(ErrorCode code) {
    const auto name = Names::enumeration.name_of(code);
    return name.empty() ? Names::enumeration.name_of(ErrorCode::Protocol) : name;
}

ErrorCode code_of(provider::ProviderError::Kind kind) {
    return Names::enumeration.find(provider::kind_name(kind)).value_or(ErrorCode::Protocol);
}

CoreError CoreError::make(ErrorCode code, std::string_view message, bool retryable) {
    return CoreError{code, std::string(message), retryable};
}

CoreError CoreError::protocol(std::string_view message) {
    return make(ErrorCode::Protocol, message, false);
}

CoreError CoreError::from_provider(provider::ProviderError error) {
    using Kind = provider::ProviderError::Kind;
    const Kind kind = error.kind();
    return CoreError{code_of(kind), error.message(),
                     kind == Kind::Network || kind == Kind::Throttled};
}

std::string core_error_json(const CoreError& error) {
    json::Writer writer;
    writer.begin_object();
    writer.key("code");
    writer.string(code_name(error.code));
    writer.key("message");
    writer.string(error.message);
    writer.key("retryable");
    writer.boolean(error.retryable);
    writer.end_object();
    return writer.take();
}

}  // namespace quillmere::contracts::ipc
