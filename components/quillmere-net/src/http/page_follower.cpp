#include "quillmere/net/page_follower.hpp"

#include <algorithm>

namespace quillmere::net {

ServiceError listing_did_not_end() {
    return ServiceError::protocol(kListingDidNotEnd);
}

PageBounds bounds_for_items(std::uint64_t items, std::size_t least, std::size_t most,
                            std::size_t passes, PageBounds cap) {
    const std::uint64_t least_page = std::max<std::size_t>(least, 1);
    const std::uint64_t pages =
        passes * (2 * ((items + least_page - 1) / least_page) + kSparePages);
    const std::uint64_t elements = passes * (2 * items + kSparePages * std::uint64_t{most});
    return PageBounds{
        .pages = static_cast<std::size_t>(std::min<std::uint64_t>(pages, cap.pages)),
        .elements = static_cast<std::size_t>(std::min<std::uint64_t>(elements, cap.elements))};
}

bool PageTrail::ask(std::string_view link) {
    if (asked_.size() >= bounds_.pages)
        return false;
    return asked_.emplace(link).second;
}

bool PageTrail::take(std::size_t elements, std::span<const std::string> ids, bool more) {
    if (elements > bounds_.elements - std::min(elements_, bounds_.elements))
        return false;
    elements_ += elements;
    // A change round may answer pages that name nothing while its next link moves on: such a
    // page neither repeats nor brings anything, and only the links asked and the bounds end a
    // round of them.
    if (repeats_ == Repeats::MayComeAgain && ids.empty())
        return true;
    // A page of a listing naming each item once may be empty.
    bool progressed = ids.empty();
    for (const auto& id : ids)
        progressed = met_.insert(id).second || progressed;
    stale_ = progressed ? 0 : stale_ + 1;
    const std::size_t limit = repeats_ == Repeats::GoRound ? 1 : kStalePages;
    return stale_ < limit || !more;
}

void PageTrail::new_pass(Repeats repeats) {
    met_.clear();
    repeats_ = repeats;
    stale_ = 0;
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
