/*
 * Builds a downloader around the given fetcher, or a default one when null, with permits and loads
 * that its copies share.
 */
#include "quillmere/core/images/downloader.hpp"

namespace quillmere::core::images {

ImageDownloader new_image_downloader(std::shared_ptr<ImageFetcher> fetcher) {
    return ImageDownloader{.fetcher = fetcher ? std::move(fetcher) : new_image_fetcher(),
                           .permits = std::make_shared<runtime::Semaphore>(kImageDownloadPermits),
                           .loads = std::make_shared<ImageLoads>()};
}

}  // namespace quillmere::core::images
