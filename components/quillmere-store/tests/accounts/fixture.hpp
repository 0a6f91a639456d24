/*
 * Gives the account tests ready-made settings and a store of their own to run against. SetUp opens
 * the store in a temporary directory before the test body runs. The helpers then reach it by raw
 * SQL, to plant or inspect rows, or through create, which goes through the accounts code itself.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../support/temp_dir.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::testing {

using accounts::AccountKind;
using accounts::AccountSettings;

inline AccountSettings imap_settings(std::string email) {
    AccountSettings s;
    s.kind = AccountKind::Imap;
    s.email = std::move(email);
    s.display_name = "Work";
    s.colour = "#336699";
    s.sync_window = contracts::model::SyncWindow::last_days(30);
    s.endpoints = {{"imap_host", "imap.example.test"}, {"allow_unencrypted", "false"}};
    return s;
}

// Only the kind changes, so Gmail or Graph settings built here still carry the IMAP endpoints.
inline AccountSettings settings_of(AccountKind kind, std::string email) {
    auto s = imap_settings(std::move(email));
    s.kind = kind;
    return s;
}

// A store on a fresh profile directory.
class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = Store::open(dir_.path());
        ASSERT_TRUE(s.has_value()) << s.error().debug_text();
        store_.emplace(std::move(*s));
    }
    const Store& store() { return *store_; }

    // Runs statements on the write connection, outside any operation.
    void sql(std::string_view text) {
        auto w = store_->writer();
        ASSERT_TRUE(w.has_value());
        auto r = w->connection().exec(text);
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    }
    template <class T>
    T value(std::string_view text) {
        auto r = store_->reader();
        EXPECT_TRUE(r.has_value());
        auto v = r->connection().query_one<T>(text);
        EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text());
        // A failed query is recorded as a test failure and then yields T{}, so count gives 0 and
        // the test body runs on.
        return v ? std::move(*v) : T{};
    }
    std::int64_t count(std::string_view text) { return value<std::int64_t>(text); }

    std::int64_t create(AccountSettings s) {
        auto a = accounts::create_account(store(), s, std::nullopt);
        EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().debug_text());
        return a ? a->id.value() : 0;
    }

    // Members are destroyed in reverse order, so dir_ must stay above store_ for the store to go
    // before its directory.
    TempDir dir_;
    std::optional<Store> store_;
};

inline std::string error_text(const StoreError& e) {
    return std::string(e.text());
}

}  // namespace quillmere::store::testing
