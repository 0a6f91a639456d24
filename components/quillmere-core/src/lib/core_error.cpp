#include "quillmere/core/core_error.hpp"

#include <array>

namespace quillmere::core {

bool is_retryable_code(std::string_view code) {
    static constexpr std::array<std::string_view, 5> kRetryable = {
        "Network", "Throttled", "Busy", "DiscoveryNotFound", "ImageDownload"};
    for (std::string_view c : kRetryable) {
        if (c == code)
            return true;
    }
    return false;
}

}  // namespace quillmere::core
