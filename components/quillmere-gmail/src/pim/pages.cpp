#include "pim/pages.hpp"

namespace quillmere::gmail::pim {

runtime::BlockingPool& conversion_pool() {
    static runtime::BlockingPool pool(kConversionThreads);
    return pool;
}

}  // namespace quillmere::gmail::pim
