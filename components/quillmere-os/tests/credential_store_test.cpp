// One contract, two stores: the in-memory store and the real Secret Service (run under
// scripts/with-keyring.sh, which provides a private session bus and an unlocked keyring).
#include "quillmere/os/credential_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "quillmere/os/memory_credential_store.hpp"
#include "quillmere/os/secret_service_store.hpp"

namespace quillmere::os {
namespace {

// One row of the parameter table: a label for test names, a factory that gives each test a new
// store, and whether the test can run only with a prepared keyring.
struct StoreKind {
    const char* name;
    std::function<std::unique_ptr<CredentialStore>()> make;
    bool needs_keyring;
};

// Success, or a failure that shows the store's message.
::testing::AssertionResult ok(const std::expected<void, CredentialError>& result) {
    // The message is attached so that a failed ASSERT_TRUE shows why the store refused, not just
    // that it did.
    if (result)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.error().message;
}

// Keeps ctest's test names readable.
void PrintTo(const StoreKind& kind, std::ostream* out) {
    *out << kind.name;
}

// Runs the same expectations against each store. SetUp creates the store and a service name of its
// own; TearDown deletes what the test left under that name, which matters for the real keyring,
// where entries outlive the process.
class CredentialStoreContract : public ::testing::TestWithParam<StoreKind> {
  protected:
    void SetUp() override {
        if (GetParam().needs_keyring && std::getenv("QUILLMERE_KEYRING_READY") == nullptr) {
            // GTEST_SKIP returns from SetUp at this point, so store_ stays null and the test body
            // is not run.
            GTEST_SKIP() << "run under scripts/with-keyring.sh for the Secret Service";
        }
        store_ = GetParam().make();
        // Own service name per test, so that runs never see each other's entries.
        service_ = "quillmere-test-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Names of parameterised tests contain a slash before the parameter, as in
        // MissingEntriesAreNotFound/Memory, which becomes a hyphen here.
        for (char& c : service_) {
            if (c == '/')
                c = '-';
        }
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there is no store to clean.
        if (!store_)
            return;
        // If the listing fails, the cleanup is passed over, so a store that is already broken does
        // not add further failures. Results of the removals are dropped for the same reason.
        if (auto left = store_->enumerate(service_, "")) {
            for (const auto& account : *left)
                (void)store_->remove(service_, account);
        }
    }

    std::unique_ptr<CredentialStore> store_;
    std::string service_;
};

TEST_P(CredentialStoreContract, WritesReadsOverwritesAndDeletes) {
    ASSERT_TRUE(ok(store_->write(service_, "password:1", Secret("first"))));
    auto read = store_->read(service_, "password:1");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->bytes(), "first");

    ASSERT_TRUE(ok(store_->write(service_, "password:1", Secret("second"))));
    EXPECT_EQ(store_->read(service_, "password:1")->bytes(), "second");
    // Reading back the new value alone would not reveal a leftover; a keyring can hold two items
    // with equal attributes, so the list is compared as well.
    EXPECT_EQ(store_->enumerate(service_, "").value(), std::vector<std::string>{"password:1"})
        << "an overwrite must not leave a second entry";

    ASSERT_TRUE(store_->remove(service_, "password:1").has_value());
    // Reading after the removal must give NotFound rather than an empty secret, so callers can
    // tell the two apart.
    auto gone = store_->read(service_, "password:1");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, CredentialError::Kind::NotFound);
}

TEST_P(CredentialStoreContract, MissingEntriesAreNotFound) {
    auto read = store_->read(service_, "nobody");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, CredentialError::Kind::NotFound);
    // Removing something that is not there is an error, not a silent success, and both stores must
    // agree on that. Listing an unknown service, however, succeeds with an empty list.
    auto removed = store_->remove(service_, "nobody");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, CredentialError::Kind::NotFound);
    EXPECT_TRUE(store_->enumerate(service_, "").value().empty());
}

TEST_P(CredentialStoreContract, EnumeratesOneServiceByNamePrefix) {
    // The other service's name begins with this one's, so a store that compared services by prefix
    // would be caught.
    const std::string other = service_ + "-other";
    for (const char* account :
         {"oauth:google:2", "password:7", "oauth:google:1", "oauth:microsoft:1"}) {
        ASSERT_TRUE(ok(store_->write(service_, account, Secret("s"))));
    }
    ASSERT_TRUE(ok(store_->write(other, "oauth:google:9", Secret("s"))));

    // The entry ending in 2 was written before the one ending in 1, so this also checks that the
    // names come back sorted. The entry ending in 9 belongs to the other service and must not
    // appear.
    EXPECT_EQ(store_->enumerate(service_, "oauth:google:").value(),
              (std::vector<std::string>{"oauth:google:1", "oauth:google:2"}));
    // An empty prefix lists the whole service: the four accounts from the loop, without the fifth
    // entry written under the other name.
    EXPECT_EQ(store_->enumerate(service_, "").value().size(), 4u);
    EXPECT_TRUE(store_->enumerate(service_, "zzz").value().empty());
    EXPECT_EQ(store_->enumerate(other, "").value(), std::vector<std::string>{"oauth:google:9"});
    (void)store_->remove(other, "oauth:google:9");
}

TEST_P(CredentialStoreContract, KeepsArbitraryBytes) {
    // Mixes multi-byte UTF-8, a zero byte, a byte that is invalid in UTF-8 and a control
    // character, 19 bytes in all. The first part takes 9 bytes, and the zero byte is added
    // separately because it would end a literal. A store that treated secrets as C strings or as
    // text would return something shorter or refuse it.
    const std::string bytes =
        std::string("p\xC3\xA4ss \xE2\x82\xAC", 9) + std::string(1, '\0') + "\xFF\x01{\"k\":1}";
    ASSERT_TRUE(ok(store_->write(service_, "grant", Secret(bytes))));
    auto read = store_->read(service_, "grant");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->bytes(), bytes);
}

// Each contract test is run once per store, and the last argument puts the store's label into the
// test name.
INSTANTIATE_TEST_SUITE_P(
    Stores, CredentialStoreContract,
    ::testing::Values(
        StoreKind{"Memory", [] { return std::make_unique<MemoryCredentialStore>(); }, false},
        StoreKind{"SecretService", [] { return std::make_unique<SecretServiceStore>(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a Secret Service the store fails plainly and keeps nothing anywhere else. Runs in a
// fresh child process so that no earlier connection to the bus is reused.
TEST(SecretServiceStoreDeathTest, WithoutASecretServiceEveryCallFailsAsUnavailable) {
    // The threadsafe style starts the test binary again for the child instead of only forking, so
    // the child shares no threads or connections with the earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child points the session bus at a socket that does not exist, then writes, reads and
    // lists. It exits with 0 only if all three fail as Unavailable and the write's message names
    // the Secret Service without containing the secret. The parent sees nothing but this exit code
    // and the error output, so the child prints the write's message when a check fails.
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-test-bus", 1);
            ::unsetenv("DISPLAY");
            SecretServiceStore store;
            const Secret secret("hunter2-secret");
            auto written = store.write("quillmere", "password:1", secret);
            auto read = store.read("quillmere", "password:1");
            auto listed = store.enumerate("quillmere", "");
            const bool ok = !written &&
                            written.error().kind == CredentialError::Kind::Unavailable &&
                            written.error().message.find("Secret Service") != std::string::npos &&
                            written.error().message.find("hunter2") == std::string::npos && !read &&
                            read.error().kind == CredentialError::Kind::Unavailable && !listed &&
                            listed.error().kind == CredentialError::Kind::Unavailable;
            if (!ok && !written)
                std::fprintf(stderr, "write: %s\n", written.error().message.c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillmere::os
