#pragma once

// A listing that follows links or page tokens ends: every link or token asked is remembered,
// its pages and elements are bounded (by what the listed folder holds, where the source says),
// and pages that name only items met before while they point to yet another page are taken
// for a listing that goes round.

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
    "The source kept answering pages that bring nothing new";

// Protocol kListingDidNotEnd.
ServiceError listing_did_not_end();

// How a listing may name its items: each once (a page of items all met before goes round), or
// again when they change while it is read (a delta or change round: kStalePages pages in a row
// that name only items met before go round; a page naming none is followed on its link).
enum class Repeats : std::uint8_t { GoRound, MayComeAgain };

// Pages in a row naming only items met before after which a change round is taken for one
// going round.
inline constexpr std::size_t kStalePages = 3;
// Pages per pass a listing bounded by its folder's count may take beyond twice that count.
inline constexpr std::size_t kSparePages = 5;

// The bounds of a listing of a folder the source says holds `items`, read in `passes` passes
// (a change round after the pages is a second) of pages of at least `least` and at most
// `most` elements but the last: twice the pages and elements that takes, and kSparePages more
// pages per pass for what arrives meanwhile. Never above `cap`.
PageBounds bounds_for_items(std::uint64_t items, std::size_t least, std::size_t most,
                            std::size_t passes, PageBounds cap);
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
    // bound, or when `more` pages follow and the page named nothing new: with GoRound a page of
    // ids every one met before, with MayComeAgain the kStalePages-th such page in a row (a page
    // naming no ids is none of them: it neither counts nor breaks the row).
    [[nodiscard]] bool take(std::size_t elements, std::span<const std::string> ids, bool more);
    // The listing starts over its items in the way `repeats` says (a change round after the
    // pages): ids met before are no repeat from here on; links asked stay asked.
    void new_pass(Repeats repeats);

    std::size_t pages() const { return asked_.size(); }

  private:
    PageBounds bounds_;
    Repeats repeats_;
    std::unordered_set<std::string> asked_;
    std::unordered_set<std::string> met_;
    std::size_t elements_ = 0;
    std::size_t stale_ = 0;  // pages in a row that named nothing new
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
// `read` ends the listing with it; a page asked twice, a bound passed or pages going round (as
// `repeats` says) end it with listing_did_not_end().
ServiceTask<void> follow_pages(std::string first, PageReader read, PageBounds bounds = {},
                               Repeats repeats = Repeats::GoRound);

}  // namespace quillmere::net
