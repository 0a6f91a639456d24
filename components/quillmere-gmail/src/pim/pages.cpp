#include "pim/pages.hpp"

namespace quillmere::gmail::pim {

runtime::BlockingPool& conversion_pool() {
    static runtime::BlockingPool pool(kConversionThreads);
    return pool;
}

void dispose(std::vector<Json> spent) {
    static runtime::BlockingPool pool(1);
    // Once the pool has stopped the job is destroyed unrun, which frees them here.
    pool.post([spent = std::move(spent)]() mutable { spent = {}; });
}

}  // namespace quillmere::gmail::pim
