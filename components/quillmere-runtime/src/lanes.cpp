/*
 * Adapts a width to outcomes: a refusal lowers it to the number of others, and passes widen it
 * again one step at a time.
 */
#include "quillmere/runtime/lanes.hpp"

namespace quillmere::runtime {

LaneLimit::LaneLimit(std::size_t most) : most_(most), width_(most) {}

void LaneLimit::refused(std::size_t others, Clock::time_point now) {
    passes_ = 0;
    if (others == 0 || (width_ != 0 && others >= width_))
        return;
    width_ = others;
    next_try_ = now + spacing_;
}

void LaneLimit::passed(Clock::time_point now) {
    if (width_ == 0 || width_ == most_)
        return;
    if (++passes_ < kPassesBeforeTry || now < next_try_)
        return;
    // Needs both enough passes and elapsed time; each step doubles the next delay, up to the cap.
    ++width_;
    passes_ = 0;
    spacing_ = std::min<Clock::duration>(spacing_ * 2, kLongestTrySpacing);
    next_try_ = now + spacing_;
}

}  // namespace quillmere::runtime
