#include "quillmere/contracts/ipc/core_error.hpp"

#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::contracts::ipc {

CoreError CoreError::make(std::string_view code, std::string_view message, bool retryable) {
    return CoreError{std::string(code), std::string(message), retryable};
}

CoreError CoreError::protocol(std::string_view message) {
    return make("Protocol", message, false);
}

CoreError CoreError::from_provider(provider::ProviderError error) {
    using Kind = provider::ProviderError::Kind;
    const Kind kind = error.kind();
    return CoreError{std::string(provider::kind_name(kind)), error.message(),
                     kind == Kind::Network || kind == Kind::Throttled};
}

std::string core_error_json(const CoreError& error) {
    json::Writer writer;
    writer.begin_object();
    writer.key("code");
    writer.string(error.code);
    writer.key("message");
    writer.string(error.message);
    writer.key("retryable");
    writer.boolean(error.retryable);
    writer.end_object();
    return writer.take();
}

}  // namespace quillmere::contracts::ipc
