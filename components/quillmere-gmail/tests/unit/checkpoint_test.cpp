// Checkpoint tokens in the account's state store, and the label table's poison flag.

#include <gtest/gtest.h>

#include "gmail_test_support.hpp"
#include "quillmere/gmail/lib.hpp"

namespace quillmere::gmail::testing {
namespace {

// Runs the checkpoint helpers of lib and the provider's label table against an in-memory state
// store. save and load block on the asynchronous calls, so a test reads as plain sequential code
// and gets errors back as values to compare. The tests also look into state_ directly, to see what
// a call stored or whether it read the store at all.
class CheckpointTest : public ::testing::Test {
  protected:
    // gtest calls this before the members are destroyed, so the runtime stops while the provider
    // and the store still exist.
    void TearDown() override { rt_.shutdown(); }

    std::shared_ptr<GmailProvider> make() {
        return GmailProvider::create(rt_.executor(), account(), tokens_, state_).value();
    }
    ProviderResult<std::string> save(const std::string& scope, const Json& value,
                                     std::optional<std::string> previous) {
        return rt_.block_on(lib::save_checkpoint(*provider_, scope, value, std::move(previous)));
    }
    ProviderResult<std::optional<Json>> load(const std::string& scope,
                                             std::optional<std::string> token) {
        return rt_.block_on(lib::load_checkpoint(*provider_, scope, std::move(token)));
    }

    // The order of these members matters: make() initialises provider_ from rt_, tokens_ and
    // state_, so it has to come last.
    runtime::Runtime rt_;
    std::shared_ptr<CountingTokens> tokens_ = std::make_shared<CountingTokens>();
    std::shared_ptr<MemoryState> state_ = std::make_shared<MemoryState>();
    std::shared_ptr<GmailProvider> provider_ = make();
};

const ProviderError kMissing = ProviderError::protocol(lib::kCheckpointMissing);
const ProviderError kInvalid = ProviderError::protocol(lib::kInvalidCheckpoint);

TEST_F(CheckpointTest, TokensNameContentAndOnlyTheLastTwoStayLoadable) {
    const Json a = contracts::json::parse_value(R"({"b":1,"a":[2,{"z":0,"y":1}]})").value();
    const Json a_reordered =
        contracts::json::parse_value(R"({"a":[2,{"y":1,"z":0}],"b":1})").value();
    const Json b = Json{{"history", "99"}};
    const Json c = Json{{"history", "100"}};

    auto ta = save("mail:INBOX", a, std::nullopt).value();
    // Three characters of prefix and the 64 hex digits of a SHA-256 make 67.
    ASSERT_EQ(ta.size(), 67u);
    EXPECT_TRUE(ta.starts_with("g1:"));
    // The digest covers the compact text with member names sorted at every depth: "b" came first
    // in the input and "a" comes first here.
    EXPECT_EQ(ta, "g1:" + contracts::support::hex_encode_digest(
                              contracts::support::sha256(R"({"a":[2,{"y":1,"z":0}],"b":1})")));
    // The same content in another member order names the same checkpoint.
    EXPECT_EQ(save("mail:INBOX", a_reordered, ta).value(), ta);
    const auto key = lib::checkpoint_key("mail:INBOX");
    EXPECT_EQ(key.size(), 76u);
    // The record is keyed by token, so two saves of equal content leave one entry.
    EXPECT_EQ(state_->values().at(key).size(), 1u);

    auto tb = save("mail:INBOX", b, ta).value();
    EXPECT_TRUE(lib::json_value_eq(**load("mail:INBOX", ta), a));
    EXPECT_EQ(load("mail:INBOX", tb).value(), b);
    auto tc = save("mail:INBOX", c, tb).value();
    EXPECT_EQ(load("mail:INBOX", tc).value(), c);
    EXPECT_EQ(load("mail:INBOX", tb).value(), b);
    // Saving c on top of tb kept tc and tb and dropped ta.
    EXPECT_EQ(load("mail:INBOX", ta).error(), kMissing);

    // Another scope (letter case counts) never sees these tokens.
    EXPECT_EQ(load("mail:inbox", tc).error(), kMissing);
    EXPECT_NE(lib::checkpoint_key("mail:inbox"), key);
    // A save from a token of another scope fails and leaves the record as it was.
    const auto before = state_->values();
    // The previous token is looked up under the scope being saved, and tc is stored under
    // mail:INBOX.
    EXPECT_EQ(save("calendar:primary", a, tc).error(), kMissing);
    EXPECT_EQ(state_->values(), before);
}

TEST_F(CheckpointTest, TokenFormIsCheckedBeforeTheStore) {
    const int loads = state_->loads();
    EXPECT_EQ(load("s", std::nullopt).value(), std::nullopt);
    EXPECT_EQ(state_->loads(), loads) << "no token: the store is not read";

    const std::string digits(64, 'a');
    // In turn: 63 digits, another prefix, a last character outside hex, an upper-case prefix, and
    // an empty token, which unlike nullopt is an error.
    for (const std::string& token : {"g1:" + digits.substr(1), "g2:" + digits,
                                     "g1:" + digits.substr(1) + "g", "G1:" + digits, std::string()})
        EXPECT_EQ(load("s", token).error(), kInvalid) << token;
    EXPECT_EQ(state_->loads(), loads);
    // Upper-case digits pass the form and are then simply not found.
    EXPECT_EQ(load("s", "g1:" + std::string(64, 'A')).error(), kMissing);

    // A stored record that is not an object is as good as none.
    rt_.block_on(state_->store(lib::checkpoint_key("t"), Json::array()));
    EXPECT_EQ(load("t", "g1:" + digits).error(), kMissing);
}

TEST_F(CheckpointTest, StoreErrorsPassUnchanged) {
    auto token = save("s", Json(1), std::nullopt).value();
    const ProviderError broken =
        ProviderError::protocol("Could not read Google synchronization state");
    // The token was saved while the store still worked, so this load passes the form check and
    // fails in the store itself.
    state_->fail_with(broken);
    EXPECT_EQ(load("s", token).error(), broken);
    EXPECT_EQ(save("s", Json(2), std::nullopt).error(), broken);
}

TEST_F(CheckpointTest, LabelTableWriterThatNeverCommitsPoisonsIt) {
    {
        // The writer holds the lock until its block ends, so the read below must stay outside
        // these braces.
        auto writer = rt_.block_on(provider_->label_table().write());
        ASSERT_TRUE(writer);
        writer->commit({{"Label_1", "Work"}});
    }
    {
        auto reader = rt_.block_on(provider_->label_table().read());
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->labels().at("Label_1"), "Work");
    }
    {
        // Ends while holding the lock (an exception or cancellation in the label load).
        auto writer = rt_.block_on(provider_->label_table().write());
        ASSERT_TRUE(writer);
    }
    const ProviderError unavailable = ProviderError::protocol(kLabelsUnavailable);
    // The labels committed earlier are refused too, to readers as well as writers.
    EXPECT_EQ(rt_.block_on(provider_->label_table().read()).error(), unavailable);
    EXPECT_EQ(rt_.block_on(provider_->label_table().write()).error(), unavailable);
}

}  // namespace
}  // namespace quillmere::gmail::testing
