#pragma once

// A listing that follows links or page tokens ends: every link or token asked is remembered,
// its pages and elements are bounded, and a page that names only items met before while it
// points to yet another page is taken for a listing that goes round.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quillmere/net/service_call.hpp"

namespace quillmere::net {

struct PageBounds {
    std::size_t pages = 1000;
    std::size_t elements = 100'000;
};

inline constexpr std::string_view kListingDidNotEnd =
    "The service's listing did not end: its pages came round again or never stopped";

// Protocol kListingDidNotEnd.
ServiceError listing_did_not_end();

// How a listing may name its items: each once (a page of items all met before goes round), or
// again when they change while it is read (only a page naming exactly the items of the page
// before goes round).
enum class Repeats : std::uint8_t { GoRound, MayComeAgain };

// The memory of one listing, also across calls that each read one page of it.
class PageTrail {
  public:
    explicit PageTrail(PageBounds bounds = {}, Repeats repeats = Repeats::GoRound)
        : bounds_(bounds), repeats_(repeats) {}

    // Before a page is asked for: false when `link` was asked before in this listing, or when
    // one more page passes the bound.
    [[nodiscard]] bool ask(std::string_view link);
    // ask without remembering: for a listing read one page a call, whose page may fail and be
    // asked again, `link` is remembered by ask once its page has come.
    bool may_ask(std::string_view link) const {
        return asked_.size() < bounds_.pages && !asked(link);
    }
    // Whether `link` was asked before in this listing: a next link naming it goes round.
    bool asked(std::string_view link) const { return asked_.contains(std::string(link)); }
    // After a page of `elements` elements naming `ids`: false when the elements pass their
    // bound, or when `more` pages follow and the page named ids, every one met before. A listing
    // that may name an item twice (a change round) gives no ids.
    [[nodiscard]] bool take(std::size_t elements, std::span<const std::string> ids, bool more);
    // The listing starts over its items (a change round after the pages): ids met before are no
    // repeat from here on; links asked stay asked.
    void new_pass();

    std::size_t pages() const { return asked_.size(); }

  private:
    PageBounds bounds_;
    Repeats repeats_;
    std::unordered_set<std::string> asked_;
    std::vector<std::string> previous_;
    std::unordered_set<std::string> met_;
    std::size_t elements_ = 0;
};

// What one page said.
struct PageAnswer {
    // The link or token of the next page; none: this was the last.
    std::optional<std::string> next;
    std::size_t elements = 0;
    // The items' own ids, for the check that the listing goes on; see PageTrail::take.
    std::vector<std::string> ids;
};

// Reads one page by its link or token.
using PageReader = std::function<ServiceTask<PageAnswer>(std::string link)>;

// Reads the pages from `first` on, each by `read`, until one names no next page. A failure of
// `read` ends the listing with it; a page asked twice, a bound passed or a page going round
// ends it with listing_did_not_end().
ServiceTask<void> follow_pages(std::string first, PageReader read, PageBounds bounds = {});

}  // namespace quillmere::net
