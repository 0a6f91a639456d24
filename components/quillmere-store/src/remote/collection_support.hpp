// What the calendar and collaboration applies share: the bodies written as blobs before the
// writer transaction, given back when the call fails, and the release of a stored row's body.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillmere/store/blobs.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store::remote {

class StagedBodies {
  public:
    // Whether a failing release stops the give-back (its error then replaces the call's).
    enum class OnReleaseFailure : std::uint8_t { Stop, Continue };

    StagedBodies(const Store& store, OnReleaseFailure mode) : store_(store), mode_(mode) {}
    StagedBodies(const StagedBodies&) = delete;
    StagedBodies& operator=(const StagedBodies&) = delete;
    // A call that neither kept nor failed (an exception) still gives its references back.
    ~StagedBodies() {
        if (!kept_)
            (void)release_all();
    }

    // Writes every body's file, then takes all their references in one short writer
    // transaction: a commit per body would cost a disk flush per body. The blob lock is held
    // throughout, so no collection removes a file before its reference exists.
    StoreResult<std::vector<blobs::BlobRef>> stage_all(std::span<const std::string_view> texts) {
        auto guard = store_.blob_lock().lock();
        if (!guard)
            return std::unexpected(StoreError::conflict("Blob lock poisoned"));
        std::vector<blobs::BlobRef> refs;
        refs.reserve(texts.size());
        for (const auto text : texts) {
            auto ref = blobs::write_blob_file(
                store_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            if (!ref)
                return std::unexpected(std::move(ref.error()));
            refs.push_back(*ref);
        }
        auto retained = write_transaction(store_, [&](sqlite::Connection& c) -> StoreResult<void> {
            for (std::size_t i = 0; i < refs.size(); ++i)
                if (auto r = blobs::retain_blob(c, refs[i], texts[i].size()); !r)
                    return r;
            return {};
        });
        if (!retained)
            return std::unexpected(std::move(retained.error()));
        refs_ = refs;
        return refs;
    }

    // The committed rows hold the references now.
    void keep() { kept_ = true; }

    // Gives every staged reference back, in staging order, and answers the error to return.
    std::unexpected<StoreError> fail(StoreError error) {
        kept_ = true;
        if (auto r = release_all(); !r)
            return std::unexpected(std::move(r.error()));
        return std::unexpected(std::move(error));
    }

  private:
    StoreResult<void> release_all() {
        for (const auto& ref : refs_) {
            auto r = blobs::release_blob(store_, ref);
            if (!r && mode_ == OnReleaseFailure::Stop)
                return r;
        }
        refs_.clear();
        return {};
    }

    const Store& store_;
    OnReleaseFailure mode_;
    std::vector<blobs::BlobRef> refs_;
    bool kept_ = false;
};

// Gives back the body reference a stored row held, when it holds one.
inline StoreResult<void> release_stored_body(sqlite::Connection& c,
                                             const std::optional<sqlite::Bytes>& body) {
    if (!body || body->size() != blobs::BlobRef{}.size())
        return {};
    blobs::BlobRef ref{};
    std::copy(body->begin(), body->end(), ref.begin());
    if (auto r = blobs::release_blob_ref(c, ref); !r)
        return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace quillmere::store::remote
