// Program entry. The desktop window and the migration service come later; until then the
// program opens the profile's store (creating or upgrading it), reports what it holds and ends.
#include <cstdio>

#include <fmt/format.h>

#include "quillmere/os/profile_dir.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/store.hpp"

int main() {
    auto profile = quillmere::os::profile_dir();
    if (!profile) {
        fmt::print(stderr, "Tarvexo Vadudozid Migration could not start: {}\n", profile.error().message);
        return 1;
    }
    quillmere::store::OpenOptions options;
    options.on_status = [](quillmere::store::OpenStatus status) {
        if (status == quillmere::store::OpenStatus::WaitingForStartupLock) {
            std::fputs("Waiting for another instance to finish opening the store...\n", stderr);
        }
    };
    auto store = quillmere::store::Store::open(*profile, std::move(options));
    if (!store) {
        fmt::print(stderr, "Tarvexo Vadudozid Migration could not start: {}\n", store.error().text());
        return 1;
    }
    auto accounts = quillmere::store::accounts::list_accounts(*store);
    if (!accounts) {
        fmt::print(stderr, "Could not list accounts: {}\n", accounts.error().text());
        return 1;
    }
    fmt::print("Tarvexo Vadudozid Migration\nprofile: {}\naccounts: {}\n", profile->string(),
               accounts->size());
    for (const auto& account : *accounts) {
        fmt::print("  {} <{}>\n", account.display_name, account.email);
    }
    std::puts("The desktop window is not available yet.");
    return 0;
}
