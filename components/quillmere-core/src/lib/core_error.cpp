#include "quillmere/core/core_error.hpp"

namespace quillmere::core {

bool is_retryable_code(ErrorCode code) {
    return code == ErrorCode::Network || code == ErrorCode::Throttled || code == ErrorCode::Busy ||
           code == ErrorCode::DiscoveryNotFound || code == ErrorCode::ImageDownload;
}

}  // namespace quillmere::core
