#include "quillmere/app/errors/to_core_error.hpp"

namespace quillmere::app::errors {

core::CoreError to_core_error(const migration::journal::JournalError& error) {
    if (const auto* provider = error.provider_error())
        return core::from_provider(*provider);
    return core::protocol_error(error.fmt());
}

}  // namespace quillmere::app::errors
