/*
 * Checks SHA-256 digests and their hex form against known values. Each input is hashed as text, as
 * bytes and through the stream in parts of several sizes, and the results must agree, so the
 * digest depends on the content and not on how it was handed over.
 */
#include "quillmere/contracts/support/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::contracts::support {
namespace {

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        std::string_view hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("a\0b", 3),
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const Case& c : cases) {
        // The trace is cut to 20 characters, since one input is a million long.
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(hex_encode_digest(sha256(c.input)), c.hex);
        const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
        EXPECT_EQ(sha256(bytes), sha256(c.input));
        // In parts of every shape (one byte, odd sizes across the 64-byte blocks, whole).
        for (std::size_t part :
             {std::size_t{1}, std::size_t{63}, std::size_t{4097}, c.input.size() + 1}) {
            // A fresh stream per part size. With parts of 63 bytes the second one covers bytes 63
            // to 125 and so crosses the block edge at 64. For the empty input the loop does not
            // run, and finish is called without an update.
            Sha256Stream stream;
            for (std::size_t at = 0; at < c.input.size(); at += part)
                stream.update(std::string_view(c.input).substr(at, part));
            EXPECT_EQ(stream.size(), c.input.size());
            EXPECT_EQ(hex_encode_digest(stream.finish()), c.hex) << part;
        }
    }
}

TEST(HexEncodeDigest, LowerCaseHighNibbleFirst) {
    Digest zero{};
    EXPECT_EQ(hex_encode_digest(zero), std::string(64, '0'));
    // Bytes 0, 1 and the last are set, so a lost leading zero, swapped nibbles or a wrong byte
    // order would show: 0a f0 gives "0af0", and the last two bytes give "00ff".
    Digest mixed{};
    mixed[0] = 0x0a;
    mixed[1] = 0xf0;
    mixed[31] = 0xff;
    const std::string text = hex_encode_digest(mixed);
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 4), "0af0");
    EXPECT_EQ(text.substr(60), "00ff");
}

}  // namespace
}  // namespace quillmere::contracts::support
