/*
 * Gives the tests of the Local provider their common ground: setup, teardown and helpers that turn
 * asynchronous calls into plain ones. A test builds a reference with ref or foreign, passes it to
 * a provider call and waits for the result through run. The query and exec helpers go past the
 * provider straight to the database, to check what was stored or to prepare a state.
 */
#pragma once

// A real store in a fresh directory, the Local account opened on it, and a small runtime whose
// blocking pool runs the provider's closures.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/local/local_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::local::testing {

class LocalFixture : public ::testing::Test {
  protected:
    LocalFixture() : runtime_(runtime::Runtime::Options{.workers = 2, .blocking_threads = 4}) {
        // mkdtemp replaces the six X characters in this buffer with a unique suffix, so the string
        // must be writable and is read again below as the path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-local-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            ADD_FAILURE() << "mkdtemp failed";
        dir_ = tmpl;
    }
    ~LocalFixture() override {
        // The order matters: the provider was opened on the store and goes first, then the store,
        // then the runtime that ran their work. The directory is removed last, and the error code
        // keeps a failed removal from throwing out of the destructor.
        provider_.reset();
        store_.reset();
        runtime_.shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A failed assertion here makes the test body be skipped, so the helpers can dereference the
    // store and the provider without a check.
    void SetUp() override {
        auto opened = store::Store::open(dir_);
        ASSERT_TRUE(opened) << opened.error().debug_text();
        store_.emplace(std::move(*opened));
        auto provider = LocalProvider::open(*store_, runtime_.blocking());
        ASSERT_TRUE(provider) << provider.error().message();
        provider_ = std::move(*provider);
    }

    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    LocalProvider& local() { return *provider_; }
    const store::Store& store() const { return *store_; }
    LocalId account() const { return provider_->account_id(); }
    RemoteRef ref(std::string remote_id) const {
        return RemoteRef{account(), std::move(remote_id)};
    }
    // The account id is 1000 above the real one, so the reference differs from ref in its account
    // even with the same remote id.
    RemoteRef foreign(std::string remote_id) const {
        return RemoteRef{LocalId::from_row_id(account().value() + 1000).value(),
                         std::move(remote_id)};
    }

    // One value of a single-row query on a read connection.
    template <class T, class... Args>
    T query(std::string_view sql, const Args&... args) {
        auto reader = store_->reader();
        EXPECT_TRUE(reader);
        auto value = store::sql::query_row<T>(reader->connection(), sql, args...);
        EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().debug_text());
        // After a failed query the test goes on with a default value such as 0 or an empty string;
        // the failure is already recorded.
        return value ? std::move(*value) : T{};
    }

    // Returns void because the ASSERT macros leave the function with a plain return. They end this
    // helper and not the test that called it.
    void exec(std::string_view sql) {
        auto writer = store_->writer();
        ASSERT_TRUE(writer);
        auto done = writer->connection().exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().text();
    }

    // A small message whose subject and body carry `tag`.
    static contracts::support::Bytes mime(std::string_view tag) {
        const std::string text = fmt::format(
            "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: {0}\r\n"
            "Message-ID: <{0}@example.org>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
            "\r\nBody of {0}.\r\n",
            tag);
        return {text.begin(), text.end()};
    }

    // Imports `raw` into the folder with that remote id; answers the stored message.
    RemoteRef import(std::string_view folder, const contracts::support::Bytes& raw,
                     contracts::model::MessageMeta meta = {}) {
        contracts::provider::ImportRequest request{
            .raw = raw, .fingerprint = contracts::support::sha256(raw), .meta = std::move(meta)};
        auto receipt = run(local().import_message(ref(std::string(folder)), std::move(request)));
        EXPECT_TRUE(receipt) << (receipt ? "" : receipt.error().message());
        return receipt ? receipt->remote() : ref("0");
    }

    runtime::Runtime runtime_;
    std::filesystem::path dir_;
    std::optional<store::Store> store_;
    std::shared_ptr<LocalProvider> provider_;
};

}  // namespace quillmere::local::testing
