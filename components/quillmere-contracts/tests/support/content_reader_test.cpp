#include "quillmere/contracts/support/content_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quillmere::contracts::support {
namespace {

// Bytes handed out in pieces of at most `piece`, claiming `claimed` as their size; a read at
// `fail_at` or past it fails.
class PiecesReader final : public ContentReader {
  public:
    PiecesReader(std::string bytes, std::size_t piece, std::uint64_t claimed,
                 std::uint64_t fail_at = UINT64_MAX)
        : bytes_(std::move(bytes)), piece_(piece), claimed_(claimed), fail_at_(fail_at) {}
    std::uint64_t size() const override { return claimed_; }
    std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
        if (offset >= fail_at_) {
            failure_ = "disk error";
            return std::nullopt;
        }
        if (offset >= bytes_.size())
            return std::size_t{0};
        const std::size_t n =
            std::min({into.size(), piece_, bytes_.size() - static_cast<std::size_t>(offset)});
        std::memcpy(into.data(), bytes_.data() + offset, n);
        return n;
    }
    std::string failure() const override { return failure_; }

  private:
    std::string bytes_;
    std::size_t piece_;
    std::uint64_t claimed_;
    std::uint64_t fail_at_;
    std::string failure_;
};

// What a reader asking for `ask` bytes at a time gets from `checked`: the bytes before a read
// failed, and whether the end came.
struct Drained {
    std::string bytes;
    bool ended = false;
};
Drained drain(ContentReader& checked, std::size_t ask) {
    Drained out;
    std::vector<std::uint8_t> buffer(ask);
    for (;;) {
        auto got = checked.read(out.bytes.size(), buffer);
        if (!got)
            return out;
        if (*got == 0) {
            out.ended = true;
            return out;
        }
        out.bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

TEST(CheckedContent, PassesMatchingContentAndWithholdsTheEndOfAnyOther) {
    std::string message(100'000, 'm');
    for (std::size_t i = 0; i < message.size(); i += 7)
        message[i] = static_cast<char>('a' + i % 26);
    std::string damaged = message;
    damaged[50'000] ^= 1;
    const Digest digest = sha256(message);
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t claimed;
        std::uint64_t fail_at;
        bool passes;
        std::string failure;
    };
    const Case cases[] = {
        {"whole", message, message.size(), UINT64_MAX, true, ""},
        {"one byte changed", damaged, damaged.size(), UINT64_MAX, false,
         "Content does not match its fingerprint"},
        {"shorter than claimed", message.substr(0, 90'000), message.size(), UINT64_MAX, false,
         "Content is shorter than its size"},
        {"read fails", message, message.size(), 65'536, false, "disk error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pieces smaller than asked for, and larger reads than one piece: the hash follows the
        // bytes handed out, not the calls.
        auto checked = checked_content(
            std::make_shared<PiecesReader>(c.bytes, 3000, c.claimed, c.fail_at), digest);
        const Drained got = drain(*checked, 4096);
        EXPECT_EQ(got.ended, c.passes);
        EXPECT_EQ(checked->failure(), c.failure);
        if (c.passes) {
            EXPECT_EQ(got.bytes, message);
        } else {
            // Never all of it: the last piece is what a complete upload would need.
            EXPECT_LT(got.bytes.size(), c.claimed);
        }
        std::string failure;
        auto whole = read_checked(
            *std::make_shared<PiecesReader>(c.bytes, 3000, c.claimed, c.fail_at), digest, &failure);
        EXPECT_EQ(whole.has_value(), c.passes);
        EXPECT_EQ(failure, c.failure);
        if (whole) {
            EXPECT_EQ(std::string(whole->begin(), whole->end()), message);
        }
    }
}

// A sender that goes back to the start (a request sent again) is checked afresh; a jump
// elsewhere cannot be checked and fails.
TEST(CheckedContent, ReadAgainFromTheStartIsCheckedAgain) {
    const std::string message(20'000, 'x');
    auto checked = checked_content(std::make_shared<PiecesReader>(message, 5000, message.size()),
                                   sha256(message));
    std::vector<std::uint8_t> buffer(5000);
    ASSERT_EQ(checked->read(0, buffer), std::optional<std::size_t>(5000));
    ASSERT_EQ(checked->read(5000, buffer), std::optional<std::size_t>(5000));
    const Drained again = drain(*checked, 5000);
    EXPECT_TRUE(again.ended);
    EXPECT_EQ(again.bytes, message);
    EXPECT_EQ(drain(*checked, 1000).bytes, message);
    EXPECT_FALSE(checked->read(7000, buffer));
    EXPECT_EQ(checked->failure(), "Content read out of order");
}

}  // namespace
}  // namespace quillmere::contracts::support
