// The table that listings under change are checked against: removals between two pages, page
// caps, and a restart from the stored cursor.
#pragma once

#include <string>
#include <vector>

namespace quillmere::testing {

struct PagingCase {
    int removed;
    int cap;
    bool restarted;  // killed after page 1 and again before page 2 was stored

    std::string label() const {
        return "removed " + std::to_string(removed) + ", cap " + std::to_string(cap) +
               (restarted ? ", restarted" : "");
    }
};

inline std::vector<PagingCase> paging_cases() {
    std::vector<PagingCase> cases;
    for (const int removed : {0, 1, 50, 51, 300})
        for (const int cap : {10, 50, 1000})
            for (const bool restarted : {false, true})
                cases.push_back({removed, cap, restarted});
    return cases;
}

}  // namespace quillmere::testing
