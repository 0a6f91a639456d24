#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/graph/submission.hpp"

namespace quillmere::graph::submission {
namespace {

std::string digest_of(const contracts::support::Bytes& message) {
    return contracts::support::hex_encode_digest(contracts::support::sha256(message));
}

}  // namespace

std::string draft_key(const contracts::support::Bytes& message) {
    return "draft:" + digest_of(message);
}

std::string submission_key(const contracts::support::Bytes& message) {
    return "submission:" + digest_of(message);
}

std::string base64(const contracts::support::Bytes& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
                kAlphabet[n & 63]};
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = bytes[i] << 16;
        if (rest == 2)
            n |= bytes[i + 1] << 8;
        out += kAlphabet[n >> 18];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace quillmere::graph::submission
