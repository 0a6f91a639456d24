/*
 * Builds the ShellContext the window works from: the asset table and an icon drawn pixel by pixel.
 * build_context first serves the start page as a trial, so a missing or corrupt page is reported
 * before a window needs it. build_context_on_large_stack runs the same work on a thread with a
 * chosen stack size, waits for it, and tells thread failures apart from build failures.
 */
#include "quillmere/app/shell/context.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace quillmere::app::shell {

namespace {

// The program's own mark: a blue rounded square with a white arrow pointing right (from the
// old account into the new one).
IconPixels draw_icon() {
    IconPixels pixels{};
    constexpr double kRadius = 7.0;
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            // Four bytes a pixel, row by row: red, green, blue, alpha. Skipped pixels stay all
            // zero and so are fully transparent.
            std::uint8_t* px = &pixels[static_cast<std::size_t>((y * kIconSize + x) * 4)];
            const double cx = x + 0.5, cy = y + 0.5;
            // Distance outside the rounded square, for a soft edge.
            const double dx = std::max({kRadius + 1 - cx, cx - (kIconSize - 1 - kRadius), 0.0});
            const double dy = std::max({kRadius + 1 - cy, cy - (kIconSize - 1 - kRadius), 0.0});
            const double outside = std::hypot(dx, dy) - kRadius;
            // Coverage fades over one pixel around the edge. For cx 2.5 and cy 3.5, dx is 5.5 and
            // dy 4.5, the distance 7.11 lies 0.11 outside the radius, and alpha is 0.39, stored as
            // 100.
            const double alpha = std::clamp(0.5 - outside, 0.0, 1.0);
            if (alpha <= 0)
                continue;
            const bool shaft = cx >= 7 && cx <= 19 && cy >= 13.5 && cy <= 18.5;
            // The head narrows to its tip: 7.2 above and below the middle at cx 18, nothing at cx
            // 26.
            const bool head = cx >= 18 && cx <= 26 && std::abs(cy - 16) <= (26 - cx) * 0.9;
            if (shaft || head) {
                px[0] = px[1] = px[2] = 255;
            } else {
                px[0] = 8;
                px[1] = 101;
                px[2] = 185;
            }
            px[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
        }
    }
    return pixels;
}

struct BuildJob {
    AssetTable assets;
    std::optional<std::expected<ShellContext, std::string>> result;
};

void* run_build(void* arg) {
    auto* job = static_cast<BuildJob*>(arg);
    job->result.emplace(build_context(job->assets));
    return nullptr;
}

}  // namespace

std::expected<ShellContext, std::string> build_context(AssetTable assets) {
    auto page = serve_asset(assets, "/index.html");
    if (!page)
        return std::unexpected(page.error());
    if (!page->html)
        return std::unexpected(std::string("the embedded assets hold no page"));
    ShellContext context;
    context.assets = assets;
    context.icon = draw_icon();
    return context;
}

std::expected<ShellContext, ContextError> build_context_on_large_stack(AssetTable assets) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return std::unexpected(ContextError{ContextFailure::thread, std::strerror(rc)});
    // The thread writes into this local through a raw pointer, which holds only because the join
    // below comes before every return once the thread has started.
    BuildJob job{assets, std::nullopt};
    pthread_t thread;
    // The pthread calls return their error code instead of setting errno, so rc goes straight to
    // strerror.
    int rc = pthread_attr_setstacksize(&attr, kContextStackSize);
    if (rc == 0)
        rc = pthread_create(&thread, &attr, run_build, &job);
    // A started thread no longer needs the attributes, so they are destroyed on success and
    // failure alike.
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(ContextError{ContextFailure::thread, std::strerror(rc)});
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        return std::unexpected(
            ContextError{ContextFailure::build, job.result ? job.result->error() : std::string()});
    }
    return std::move(**job.result);
}

}  // namespace quillmere::app::shell
