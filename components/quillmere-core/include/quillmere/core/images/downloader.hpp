#pragma once

// The core's image downloader: the shared fetcher with the permits and the table of loads that
// the desktop front-end's image loading uses. This program loads no image, so nothing takes a
// permit or fills the table.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quillmere/core/images/http.hpp"
#include "quillmere/runtime/semaphore.hpp"

namespace quillmere::core::images {

inline constexpr std::size_t kImageDownloadPermits = 2;

struct ImageLoads {
    std::mutex mutex;
    // By image URL.
    std::map<std::string, std::string> loads;
};

struct ImageDownloader {
    std::shared_ptr<ImageFetcher> fetcher;
    std::shared_ptr<runtime::Semaphore> permits;
    std::shared_ptr<ImageLoads> loads;
};

// `fetcher`, or the core's own (new_image_fetcher with the default policy) when none; two
// permits and an empty table.
ImageDownloader new_image_downloader(std::shared_ptr<ImageFetcher> fetcher = nullptr);

}  // namespace quillmere::core::images
