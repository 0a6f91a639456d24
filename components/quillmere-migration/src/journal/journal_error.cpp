/*
 * Turns a journal error into readable text and exposes the provider failure inside it. The error
 * is a variant, so each reader picks its answer by the alternative held, while two builders wrap
 * fixed texts.
 */
#include "quillmere/migration/journal/journal_error.hpp"

namespace quillmere::migration::journal {

std::string_view side_text(Side side) {
    return side == Side::Source ? "source" : "destination";
}

// The pointer aims into this error's own variant, so it must not outlive the error. Null means the
// alternative held carries no provider error.
const contracts::provider::ProviderError* JournalError::provider_error() const {
    if (auto p = std::get_if<Provider>(&value_))
        return &p->error;
    if (auto p = std::get_if<ProviderStep>(&value_))
        return &p->error;
    return nullptr;
}

std::string JournalError::fmt() const {
    struct Visitor {
        std::string operator()(const Provider& v) const { return v.error.message(); }
        std::string operator()(const ProviderStep& v) const {
            // A message the destination's limit refuses says whose limit it is.
            using TooLarge = contracts::provider::ProviderError::TooLarge;
            const auto* large = v.error.get_if<TooLarge>();
            if (large == nullptr || v.side != Side::Destination)
                return v.error.message();
            std::string text = "Message";
            // The size is optional. With size 300 and limit 200 the text reads "Message of 300
            // bytes exceeds the destination's limit of 200 bytes".
            if (large->size)
                text += " of " + std::to_string(*large->size) + " bytes";
            return text + " exceeds the destination's limit of " + std::to_string(large->limit) +
                   " bytes";
        }
        std::string operator()(const Unavailable& v) const {
            return "Migration journal is unavailable: " + v.text;
        }
        std::string operator()(const WorkerStopped&) const { return "Migration worker stopped"; }
        std::string operator()(const Message& v) const { return v.text; }
    };
    return std::visit(Visitor{}, value_);
}

// Built as unavailable, so fmt() puts its prefix before the text; invalid_record() is shown word
// for word.
JournalError progress_error() {
    return JournalError::unavailable(std::string(kProgressUnavailable));
}

JournalError invalid_record() {
    return JournalError::message(std::string(kInvalidRecord));
}

}  // namespace quillmere::migration::journal
