/*
 * Builds state store keys from the SHA-256 of a message's exact bytes; the two prefixes keep the
 * draft record and the submission record of one message apart.
 */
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

}  // namespace quillmere::graph::submission
