#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace quillmere::jmap::wire {

// Where a value sits inside the JSON handed to a decoder, from the outside in.
class FailurePath {
  public:
    using Segment = std::variant<std::size_t, std::string>;

    FailurePath() = default;
    FailurePath with_index(std::size_t index) const;
    FailurePath with_name(std::string name) const;

    const std::vector<Segment>& segments() const { return segments_; }
    // "[3].from[0].email"; the empty path is ".".
    std::string text() const;

    friend bool operator==(const FailurePath&, const FailurePath&) = default;

  private:
    std::vector<Segment> segments_;
};

enum class FailureKind { MissingMember, WrongType, OutOfRange, WrongLength, BadDateTime };

struct DecodeFailure {
    FailurePath path;
    FailureKind kind = FailureKind::WrongType;
    // Set only for a missing member.
    std::string member;
    std::string text;
};

template <class T>
using Decoded = std::expected<T, DecodeFailure>;

}  // namespace quillmere::jmap::wire
