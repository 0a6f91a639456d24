/*
 * Supplies a range from year 1 to the last second of year 9999, and accepts automatic replies with
 * both ends or neither, start strictly before end.
 */
#include "quillmere/contracts/provider/item_records.hpp"

namespace quillmere::contracts::provider {

TimeRange all_time() {
    using namespace std::chrono;
    return TimeRange{
        sys_days{year{1} / January / 1},
        sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59},
    };
}

bool AutomaticReplies::is_valid() const {
    if (start.has_value() != end.has_value()) {
        return false;
    }
    return !start || *start < *end;
}

}  // namespace quillmere::contracts::provider
