#pragma once

// A listing that follows links or page tokens ends, and is bounded by what its pages bring: a
// page naming an item not met before is progress, whatever its size; pages under fresh links
// that name no item have a generous bound of their own; a page under a link asked before, or
// naming only items met before, counts towards the pages in a row after which the listing is
// taken for one going round. The elements are bounded too (by what the listed folder holds,
// where the source says), so a source naming new items for ever still ends.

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

// Pages under fresh links naming no item that one listing may take: a change round may answer
// runs of them before what it names, and a source that answers them for ever ends after a few
// minutes of them.
inline constexpr std::size_t kEmptyPages = 300;

struct PageBounds {
    std::size_t empty_pages = kEmptyPages;
    std::size_t elements = 100'000;
};

inline constexpr std::string_view kListingDidNotEnd =
    "The source kept answering pages that bring nothing new";

// Protocol kListingDidNotEnd.
ServiceError listing_did_not_end();

// How a listing may name its items: each once (a page naming nothing new goes round), or again
// when they change while it is read (a delta or change round: kStalePages pages in a row that
// bring nothing new go round).
enum class Repeats : std::uint8_t { GoRound, MayComeAgain };

// Pages in a row bringing nothing new after which a change round is taken for one going round.
inline constexpr std::size_t kStalePages = 3;
// Full pages per pass a listing bounded by its folder's count may take beyond twice that count.
inline constexpr std::size_t kSparePages = 5;

// The bounds of a listing of a folder the source says holds `items`, read in `passes` passes
// (a change round after the pages is a second) of pages of at most `most` elements: twice the
// elements the folder holds and kSparePages full pages more per pass, for what arrives
// meanwhile. The pages are not bounded by the count: the source chooses their size. Never
// above `cap`.
PageBounds bounds_for_items(std::uint64_t items, std::size_t most, std::size_t passes,
                            PageBounds cap);
// The memory of one listing, also across calls that each read one page of it.
class PageTrail {
  public:
    explicit PageTrail(PageBounds bounds = {}, Repeats repeats = Repeats::GoRound)
        : bounds_(bounds), repeats_(repeats) {}

    // Before a page is asked for: `link` asked before in this listing counts as a page that
    // brings nothing new, and false when it ends the row such pages may make.
    [[nodiscard]] bool ask(std::string_view link);
    // ask without remembering: for a listing read one page a call, whose page may fail and be
    // asked again, `link` is remembered by ask once its page has come.
    bool may_ask(std::string_view link) const { return !asked(link) || stale_ + 1 < stale_limit(); }
    // Whether `link` was asked before in this listing.
    bool asked(std::string_view link) const { return asked_.contains(std::string(link)); }
    // After a page of `elements` elements naming `ids`: false when `more` pages follow and the
    // listing is past a bound: the elements, the empty pages, or the row of pages that bring
    // nothing new (a page naming only ids met before, or under a link asked before). A page
    // naming no ids under a fresh link counts towards the empty pages only: it neither counts
    // in nor breaks the row. The elements bound holds for the last page too.
    [[nodiscard]] bool take(std::size_t elements, std::span<const std::string> ids, bool more);
    // The listing starts over its items in the way `repeats` says (a change round after the
    // pages): ids met before are no repeat from here on; links asked stay asked, and the empty
    // pages stay counted.
    void new_pass(Repeats repeats);

    std::size_t pages() const { return pages_; }

  private:
    std::size_t stale_limit() const { return repeats_ == Repeats::GoRound ? 1 : kStalePages; }

    PageBounds bounds_;
    Repeats repeats_;
    std::unordered_set<std::string> asked_;
    std::unordered_set<std::string> met_;
    std::size_t pages_ = 0;
    std::size_t elements_ = 0;
    std::size_t empty_ = 0;  // pages under fresh links that named no id
    std::size_t stale_ = 0;  // pages in a row that brought nothing new
    bool repeated_ = false;  // the page asked last came under a link asked before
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
// `read` ends the listing with it; a bound passed or pages going round (see PageTrail, as
// `repeats` says) end it with listing_did_not_end().
ServiceTask<void> follow_pages(std::string first, PageReader read, PageBounds bounds = {},
                               Repeats repeats = Repeats::GoRound);

}  // namespace quillmere::net
