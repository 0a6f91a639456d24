/*
 * Starts the service under differing Google sign-in settings and checks which client id reaches
 * the core, or that the start fails. The first test feeds settings through two environment
 * variables and a default file, starting and dropping the service once per case. The second hands
 * a registration straight to the start options and expects an error and a free profile lock.
 * Environment changes are process-wide, so they go through a scoped guard that undoes them when
 * the test ends.
 */
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/core/google_oauth/client_registration.hpp"
#include "quillmere/os/file_lock.hpp"
#include "service_fixture.hpp"

namespace quillmere::app::testing {
namespace {

namespace google = core::google_oauth;

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedVariable {
  public:
    ScopedVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old;
        set(value);
    }
    // An empty old_ means the variable was unset before, so it is removed again rather than left
    // as an empty string.
    ~ScopedVariable() { set(old_); }
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// The id is pasted in without JSON escaping, so it must hold no quotes or backslashes. For
// example, "a" gives {"installed":{"client_id":"a"}}.
std::string registration_text(std::string_view client_id) {
    return "{\"installed\":{\"client_id\":\"" + std::string(client_id) + "\"}}";
}

using GoogleRegistrationStartTest = ServiceTest;

TEST_F(GoogleRegistrationStartTest, EachSourceOfTheSettingReachesTheCore) {
    const auto config_home = root_ / "config";
    const auto named_file = root_ / "named-client.json";
    // Both variables are cleared first so that a registration in the developer's own environment
    // cannot leak into the "nothing set" case.
    ScopedVariable text(std::string(google::kRegistrationEnvironment), std::nullopt);
    ScopedVariable file(std::string(google::kRegistrationFileEnvironment), std::nullopt);
    ScopedVariable xdg("XDG_CONFIG_HOME", config_home.string());
    const auto write = [](const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << content;
    };

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> client_id;
    };
    // Order matters, because nothing is undone between cases. The default file still exists when
    // the named file is set, and both remain when the environment text is added, so each later
    // source must also win over the earlier ones.
    const std::vector<Case> cases = {
        {"nothing set", [] {}, std::nullopt},
        {"default file",
         [&] {
             write(google::default_registration_file(),
                   registration_text("default-file.apps.googleusercontent.com"));
         },
         "default-file.apps.googleusercontent.com"},
        {"named file",
         [&] {
             write(named_file, registration_text("named-file.apps.googleusercontent.com"));
             file.set(named_file.string());
         },
         "named-file.apps.googleusercontent.com"},
        {"environment text",
         [&] { text.set(registration_text("environment.apps.googleusercontent.com")); },
         "environment.apps.googleusercontent.com"},
    };
    for (const auto& c : cases) {
        c.arrange();
        start();
        // A fatal assertion inside start() returns only from that helper, so this check stops the
        // test before a null service_ is used.
        ASSERT_TRUE(service_) << c.name;
        const auto& credentials = *service_->core().credentials;
        EXPECT_EQ(credentials.google_client_id, c.client_id) << c.name;
        EXPECT_EQ(credentials.google_sign_in != nullptr, c.client_id.has_value()) << c.name;
        // Gives up the profile before the next case starts a service on it; the credentials
        // reference above must not be used after this.
        service_.reset();
    }
}

TEST_F(GoogleRegistrationStartTest, RefusedRegistrationEndsTheStartAndFreesTheProfile) {
    for (const std::string& refused : {std::string("{}"), registration_text("not-a-client-id")}) {
        auto o = options();
        o.google_registration = [refused] {
            return std::expected<std::optional<std::string>, CoreError>(refused);
        };
        auto failed = runtime_.block_on(MigrationService::start(runtime_, std::move(o)));
        ASSERT_FALSE(failed.has_value()) << refused;
        EXPECT_EQ(failed.error(), core::protocol_error("Google sign-in configuration or "
                                                       "response is invalid."))
            << refused;
        // Taken per iteration and dropped at its end, so the second refused text meets a free
        // profile and not the "already running" error.
        auto lock = os::FileLock::try_lock(profile_ / "migration.lock");
        EXPECT_TRUE(lock.has_value()) << "the failed start kept the profile lock";
    }
}

}  // namespace
}  // namespace quillmere::app::testing
