/*
 * Adapts the shared file layer to the store's error type: each public function calls its os::files
 * namesake and passes the result through lift, which turns an error code into a StoreError.
 * Directory creation also has to carry a StoreError through a layer that knows only error codes.
 */
#include "lib/files.hpp"

#include <optional>

namespace quillmere::store::lib {

namespace {

StoreError io_error(std::error_code ec) {
    return StoreError::io_errno(ec.value());
}

template <class T>
StoreResult<T> lift(os::files::FileResult<T> r) {
    if (!r)
        return std::unexpected(io_error(r.error()));
    // A void result has no value to move; other values are moved out, which hands on ownership of
    // a descriptor.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

}  // namespace

StoreResult<void> create_private_directories(const std::filesystem::path& dir, DirectorySync sync) {
    // The hook's own StoreError is passed on as it came.
    std::optional<StoreError> hook_failed;
    auto adapted = [&](const std::filesystem::path& p) -> os::files::FileResult<void> {
        auto synced = sync(p);
        if (synced)
            return {};
        // The shared layer can carry only an error code, so the real error is parked here and a
        // generic io_error stops the work.
        hook_failed = std::move(synced.error());
        return std::unexpected(std::make_error_code(std::errc::io_error));
    };
    auto made = os::files::create_private_directories(dir, adapted);
    if (!made && hook_failed)
        return std::unexpected(std::move(*hook_failed));
    return lift(std::move(made));
}

StoreResult<void> ensure_private_file(const std::filesystem::path& file) {
    return lift(os::files::ensure_private_file(file));
}

StoreResult<void> sync_directory(const std::filesystem::path& dir) {
    return lift(os::files::sync_directory(dir));
}

StoreResult<UniqueFd> open_lock_file(const std::filesystem::path& file) {
    return lift(os::files::open_lock_file(file));
}

StoreResult<TryLock> try_lock_exclusive(int fd) {
    return lift(os::files::try_lock_exclusive(fd));
}

StoreResult<void> lock_exclusive(int fd) {
    return lift(os::files::lock_exclusive(fd));
}

}  // namespace quillmere::store::lib
