// What the calendar and collaboration applies share: the bodies written as blobs before the
// writer transaction that takes their references, and the release of a stored row's body.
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

// The bodies of one apply, written as blobs before its writer transaction; that transaction
// takes their references (retain_all), so a failure, a rollback or a kill before its commit
// leaves none behind. blob_lock is held from stage_all until keep or fail, so no collection
// removes a file before a committed row holds it: end it before publishing changes.
class StagedBodies {
  public:
    explicit StagedBodies(const Store& store) : store_(store) {}
    StagedBodies(const StagedBodies&) = delete;
    StagedBodies& operator=(const StagedBodies&) = delete;

    // Writes every body's file, each new one after its row (no reference yet) in one short
    // writer transaction: a commit per body would cost a disk flush per body.
    StoreResult<std::vector<blobs::BlobRef>> stage_all(std::span<const std::string_view> texts) {
        auto guard = store_.blob_lock().lock();
        if (!guard)
            return std::unexpected(StoreError::conflict("Blob lock poisoned"));
        guard_.emplace(std::move(*guard));
        std::vector<blobs::BlobRef> refs;
        refs.reserve(texts.size());
        for (const auto text : texts)
            refs.push_back(blobs::digest_of(bytes_of(text)));
        auto recorded = write_transaction(store_, [&](sqlite::Connection& c) -> StoreResult<void> {
            for (std::size_t i = 0; i < refs.size(); ++i)
                if (auto r = blobs::record_blob(c, refs[i], texts[i].size()); !r)
                    return r;
            return {};
        });
        if (!recorded)
            return std::unexpected(std::move(recorded.error()));
        for (const auto text : texts)
            if (auto ref = blobs::write_blob_file(store_, bytes_of(text)); !ref)
                return std::unexpected(std::move(ref.error()));
        refs_ = refs;
        sizes_.clear();
        for (const auto text : texts)
            sizes_.push_back(text.size());
        return refs;
    }

    // Inside the apply's writer transaction: one reference per staged body.
    StoreResult<void> retain_all(sqlite::Connection& c) const {
        for (std::size_t i = 0; i < refs_.size(); ++i)
            if (auto r = blobs::retain_blob(c, refs_[i], sizes_[i]); !r)
                return r;
        return {};
    }

    // Inside the owner's writer transaction: one reference on the body staged at `index`.
    StoreResult<void> retain(sqlite::Connection& c, std::size_t index) const {
        return blobs::retain_blob(c, refs_.at(index), sizes_.at(index));
    }

    // The committed rows hold the references now.
    void keep() { guard_.reset(); }

    // The transaction failed and took its references with it; answers the error to return.
    std::unexpected<StoreError> fail(StoreError error) {
        guard_.reset();
        return std::unexpected(std::move(error));
    }

  private:
    static std::span<const std::uint8_t> bytes_of(std::string_view text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }

    const Store& store_;
    std::optional<BlobLock::Guard> guard_;
    std::vector<blobs::BlobRef> refs_;
    std::vector<std::size_t> sizes_;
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
