// The one way a migration failure becomes the error the front-end sees.
#pragma once

#include "quillmere/core/core_error.hpp"
#include "quillmere/migration/journal/journal_error.hpp"

namespace quillmere::app::errors {

// A failure that carries a ProviderError goes through the core's provider mapping (code by the
// variant, its display text, retryable for Network and Throttled). Every other failure (journal
// unavailable, worker stopped, a plain message) is code "Protocol" with its display text, not
// retryable. Never fails.
core::CoreError to_core_error(const migration::journal::JournalError& error);

}  // namespace quillmere::app::errors
