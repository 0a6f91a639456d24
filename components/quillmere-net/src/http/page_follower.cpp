/*
 * Walks a paged listing link by link and stops with an error when the listing seems not to end.
 * follow_pages calls PageTrail::ask before each read and take after it. The trail tracks asked
 * links, met ids, empty pages and total elements, and it tolerates only a limited run of pages
 * that bring nothing new.
 */
#include "quillmere/net/page_follower.hpp"

#include <algorithm>
#include <utility>

namespace quillmere::net {

ServiceError listing_did_not_end() {
    return ServiceError::protocol(kListingDidNotEnd);
}

PageBounds bounds_for_items(std::uint64_t items, std::size_t most, std::size_t passes,
                            PageBounds cap) {
    const std::uint64_t elements = passes * (2 * items + kSparePages * std::uint64_t{most});
    return PageBounds{
        .empty_pages = cap.empty_pages,
        .elements = static_cast<std::size_t>(std::min<std::uint64_t>(elements, cap.elements))};
}

bool PageTrail::ask(std::string_view link) {
    repeated_ = !asked_.emplace(link).second;
    ++pages_;
    if (repeated_)
        ++stale_;
    return stale_ < stale_limit();
}

bool PageTrail::take(std::size_t elements, std::span<const std::string> ids, bool more) {
    // Subtracting from the bound avoids overflow in a sum, and the min keeps the difference from
    // wrapping below zero. With a bound of 100 and 90 counted, 10 more pass and 11 do not.
    if (elements > bounds_.elements - std::min(elements_, bounds_.elements))
        return false;
    elements_ += elements;
    bool brought = false;
    // insert has to stand left of the ||, or ids after the first new one would not be recorded.
    for (const auto& id : ids)
        brought = met_.insert(id).second || brought;
    // A page under a link asked before was counted when it was asked.
    const bool repeated = std::exchange(repeated_, false);
    if (brought) {
        stale_ = 0;
        return true;
    }
    if (ids.empty() && !repeated) {
        ++empty_;
        return empty_ <= bounds_.empty_pages || !more;
    }
    if (!repeated)
        ++stale_;
    return stale_ < stale_limit() || !more;
}

// The element and empty-page counts and the asked links carry over to the new pass.
void PageTrail::new_pass(Repeats repeats) {
    met_.clear();
    repeats_ = repeats;
    stale_ = 0;
    repeated_ = false;
}

ServiceTask<void> follow_pages(std::string first, PageReader read, PageBounds bounds,
                               Repeats repeats) {
    PageTrail trail(bounds, repeats);
    std::optional<std::string> next = std::move(first);
    while (next) {
        if (!trail.ask(*next))
            co_return std::unexpected(listing_did_not_end());
        auto page = co_await read(std::move(*next));
        if (!page)
            co_return std::unexpected(std::move(page.error()));
        next = std::move(page->next);
        if (!trail.take(page->elements, page->ids, next.has_value()))
            co_return std::unexpected(listing_did_not_end());
    }
    co_return ServiceResult<void>{};
}

}  // namespace quillmere::net
