#include <gtest/gtest.h>

#include "quillmere/core/lib/core.hpp"
#include "quillmere/core/lib/store_tasks.hpp"
#include "quillmere/store/configuration.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/sql.hpp"
#include "support/core_fixture.hpp"

namespace quillmere::core::testing {
namespace {

class StoreOpeningTest : public CoreFixture {
  protected:
    store::StoreResult<store::Store> open(bool mobile_device, bool background_work, bool desktop) {
        return lib::open_store(lib::StoreOpenOptions{.profile_dir = profile_,
                                                     .mobile_device = mobile_device,
                                                     .background_work = background_work,
                                                     .desktop = desktop});
    }
    // The two budgets, -1 for a missing row, and the cloud entry's text ("" when absent).
    struct Policies {
        std::int64_t device = -1;
        std::int64_t desktop = -1;
        std::string cloud;
        bool sync_enabled = false;
        friend bool operator==(const Policies&, const Policies&) = default;
    };
    Policies policies() {
        auto s = store::Store::open(profile_);
        EXPECT_TRUE(s) << s.error().debug_text();
        auto r = s->reader();
        auto row = store::sql::query_single(
            r->connection(),
            "SELECT coalesce((SELECT mail_cache_bytes FROM mobile_device_policy),-1),"
            "coalesce((SELECT mail_cache_bytes FROM desktop_content_policy),-1),"
            "coalesce((SELECT value_json FROM settings WHERE key=?1),'')",
            store::sql::columns<std::int64_t, std::int64_t, std::string>,
            lib::kCloudInitializedKey);
        EXPECT_TRUE(row) << row.error().debug_text();
        auto meta = store::configuration::read_meta(*s);
        EXPECT_TRUE(meta);
        return Policies{std::get<0>(*row), std::get<1>(*row), std::get<2>(*row),
                        meta && meta->enabled};
    }
    void sql(std::string_view text) {
        auto s = store::Store::open(profile_);
        ASSERT_TRUE(s);
        auto w = s->writer();
        ASSERT_TRUE(w->connection().exec(text));
    }
};

constexpr std::int64_t kDevice = store::content_cache::kDeviceBudgetBytes;
constexpr std::int64_t kDesktop = store::content_cache::kDesktopBudgetBytes;

TEST_F(StoreOpeningTest, DesktopAndDeviceOptionsOnFreshAndExistingProfiles) {
    ASSERT_TRUE(open(false, false, true));
    EXPECT_EQ(policies(), (Policies{-1, kDesktop, "", false}));
    // A stored budget is kept; the desktop start still opens.
    sql("UPDATE desktop_content_policy SET mail_cache_bytes=4096");
    ASSERT_TRUE(open(false, false, true));
    EXPECT_EQ(policies(), (Policies{-1, 4096, "", false}));

    // The device option wins over desktop and leaves the desktop row alone.
    ASSERT_TRUE(open(true, false, true));
    EXPECT_EQ(policies(), (Policies{kDevice, 4096, "", false}));
    // With a device budget the desktop option creates nothing.
    sql("DELETE FROM desktop_content_policy");
    ASSERT_TRUE(open(false, false, true));
    EXPECT_EQ(policies(), (Policies{kDevice, -1, "", false}));
}

TEST_F(StoreOpeningTest, DeviceStartSwitchesConfigurationSynchronisationOnOnce) {
    ASSERT_TRUE(open(true, true, false));
    EXPECT_EQ(policies(), (Policies{kDevice, -1, "true", true}));
    auto meta = [&] {
        auto s = store::Store::open(profile_);
        return store::configuration::read_meta(*s).value();
    };
    EXPECT_EQ(meta().state, "waiting");

    // The user's later choice stands on the next start.
    {
        auto s = store::Store::open(profile_);
        ASSERT_TRUE(store::configuration::set_enabled(*s, false, std::nullopt));
    }
    ASSERT_TRUE(open(true, true, false));
    EXPECT_EQ(policies(), (Policies{kDevice, -1, "true", false}));

    // Without background work every start switches it off.
    {
        auto s = store::Store::open(profile_);
        ASSERT_TRUE(store::configuration::set_enabled(*s, true, std::nullopt));
    }
    ASSERT_TRUE(open(true, false, false));
    EXPECT_FALSE(policies().sync_enabled);
}

TEST_F(StoreOpeningTest, CloudEntryMustBeABoolean) {
    struct Case {
        std::string stored;
        bool opens;
    };
    const Case cases[] = {
        {"false", true},   {"true \t\r\n", true}, {"\"true\"", false},
        {"true x", false}, {"1", false},
    };
    for (const auto& k : cases) {
        sql("DELETE FROM settings WHERE key='internal.mobile.cloud_initialized'");
        sql(
            fmt::format("INSERT INTO settings(key,value_json) VALUES("
                        "'internal.mobile.cloud_initialized','{}')",
                        k.stored));
        const bool enabled = policies().sync_enabled;
        auto opened = open(true, true, false);
        EXPECT_EQ(opened.has_value(), k.opens) << k.stored;
        if (!opened) {
            EXPECT_TRUE(opened.error().is(store::StoreErrorKind::Json)) << k.stored;
        }
        // Present entries are never rewritten nor repaired.
        EXPECT_EQ(policies().cloud, k.stored) << k.stored;
        EXPECT_EQ(policies().sync_enabled, enabled) << k.stored;
    }
}

}  // namespace
}  // namespace quillmere::core::testing
