#include "quillmere/net/page_follower.hpp"

#include <algorithm>

namespace quillmere::net {

ServiceError listing_did_not_end() {
    return ServiceError::protocol(kListingDidNotEnd);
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
    if (repeats_ == Repeats::MayComeAgain) {
        const bool same = !ids.empty() && std::ranges::equal(ids, previous_);
        previous_.assign(ids.begin(), ids.end());
        return !same || !more;
    }
    bool progressed = ids.empty();
    for (const auto& id : ids)
        progressed = met_.insert(id).second || progressed;
    return progressed || !more;
}

void PageTrail::new_pass() {
    met_.clear();
}

ServiceTask<void> follow_pages(std::string first, PageReader read, PageBounds bounds) {
    PageTrail trail(bounds);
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
