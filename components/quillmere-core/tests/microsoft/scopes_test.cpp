/*
 * Checks the two scope helpers against literal lists: whether granted scopes reach beyond plain
 * mail reading, and whether the scopes in one list all occur in another.
 */
#include "quillmere/core/microsoft/scopes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace ms = quillmere::core::microsoft;

TEST(MicrosoftScopes, WriteAccessAndRequiredLists) {
    struct Case {
        std::vector<std::string> granted;
        bool write;
    };
    // The prefix "Mail." is matched with its letter case, and whatever has it counts as write
    // access unless it is exactly Mail.Read. So Mail.ReadBasic and a bare "Mail." count, while
    // "mail.send" and "Mail" do not.
    const Case write_cases[] = {
        {{"Mail.Read", "User.Read", "offline_access"}, false},
        {{"Mail.Read", "User.Read", "offline_access", "Mail.Send"}, true},
        {{"mail.send"}, false},
        {{"Mail.ReadWrite"}, true},
        {{"Mail.ReadBasic"}, true},
        {{"Mail."}, true},
        {{"Mail"}, false},
        {{}, false},
    };
    for (const auto& c : write_cases)
        EXPECT_EQ(ms::has_mail_write_scope(c.granted), c.write)
            << testing::PrintToString(c.granted);

    const std::string_view write[] = {"Mail.ReadWrite", "Mail.Send", "Calendars.ReadWrite",
                                      "User.Read"};
    const std::vector<std::string> all = {"User.Read", "offline_access", "Calendars.ReadWrite",
                                          "Mail.Send", "Mail.ReadWrite"};
    EXPECT_TRUE(ms::scopes_all_listed(write, all));
    const std::vector<std::string> no_send = {"User.Read", "Calendars.ReadWrite", "Mail.ReadWrite",
                                              "mail.send"};
    EXPECT_FALSE(ms::scopes_all_listed(write, no_send));
    EXPECT_FALSE(ms::scopes_all_listed(write, {}));
    // An empty list of required scopes is met even when nothing was granted.
    EXPECT_TRUE(ms::scopes_all_listed({}, {}));
    const std::string_view read[] = {"Mail.Read", "User.Read"};
    // The trailing space makes this another scope, as entries are compared without trimming.
    const std::vector<std::string> padded = {"Mail.Read ", "User.Read"};
    EXPECT_FALSE(ms::scopes_all_listed(read, padded));
}

}  // namespace
