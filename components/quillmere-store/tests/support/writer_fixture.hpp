#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "quillmere/store/store.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::store::testing {

// A store opened in a fresh directory, with its writer held for direct statements.
class WriterFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = Store::open(tmp_.path());
        ASSERT_TRUE(s) << s.error().debug_text();
        store_.emplace(std::move(*s));
        auto w = store_->writer();
        ASSERT_TRUE(w);
        writer_.emplace(std::move(*w));
    }
    sqlite::Connection& db() { return writer_->connection(); }
    TempDir tmp_;
    std::optional<Store> store_;
    std::optional<StoreWriter> writer_;
};

}  // namespace quillmere::store::testing
