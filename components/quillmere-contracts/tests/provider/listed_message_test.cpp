#include "quillmere/contracts/provider/listed_message.hpp"

#include <gtest/gtest.h>

namespace quillmere::contracts::provider {
namespace {

// What one listing writes the next reads back, whatever a header holds; a text of another
// shape is not taken for one.
TEST(ListedMessageTest, ReadsBackWhatItWroteAndNothingElse) {
    const ListedMessage plain{"a@x", "2025-01-01T00:00:00Z", 1234, "Minutes", "Ann <ann@x>"};
    EXPECT_EQ(read_listed_identity(listed_identity(plain)), plain);

    // Line breaks inside a field would end it early: they become spaces.
    const ListedMessage folded{"a@x", "2025-01-01T00:00:00Z", 7, "Two\r\n lines\tand a tab",
                               "Ann\n"};
    const ListedMessage unfolded{"a@x", "2025-01-01T00:00:00Z", 7, "Two   lines and a tab", "Ann"};
    EXPECT_EQ(read_listed_identity(listed_identity(folded)), unfolded);

    // No Message-ID: the text still names the message.
    const ListedMessage anonymous{"", "", 0, "", ""};
    EXPECT_EQ(read_listed_identity(listed_identity(anonymous)), anonymous);
    EXPECT_TRUE(listed_identity(anonymous).starts_with('\n'));

    for (const char* other : {"<a@x> 2025-01-01T00:00:00Z", "", "a\nb\nc\nd", "a\nb\n12x\nd\ne",
                              "a\nb\n\nd\ne", "a\nb\n1\nd\ne\nf"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(read_listed_identity(other).has_value());
    }
}

// A user knows the message by its subject, sender and arrival; what the listing lacks is left out.
TEST(ListedMessageTest, NamesTheMessageByWhatItKnows) {
    const std::pair<ListedMessage, const char*> cases[] = {
        {{"a@x", "2025-01-01T00:00:00Z", 1, "Minutes", "ann@x"},
         "\"Minutes\", from ann@x, received 2025-01-01T00:00:00Z"},
        {{"a@x", "", 1, "", "ann@x"}, "(no subject), from ann@x"},
        {{"", "", 0, "", ""}, "(no subject)"},
    };
    for (const auto& [message, name] : cases)
        EXPECT_EQ(listed_name(message), name);
}

}  // namespace
}  // namespace quillmere::contracts::provider
