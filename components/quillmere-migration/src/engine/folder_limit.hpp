// A message of more selected folders than the destination holds one message in: it is placed in
// as many as the destination takes, and carries the names of the others as keywords.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

struct LimitedFolders {
    // The collections whose folders hold the message, in the order they came.
    std::vector<model::Collection> placed;
    // The names of the others.
    std::vector<std::string> left_out;
};

// The message's collections when their destination folders are more than `limit` (folders that
// two collections share count once): the inbox's first, then the others in the plan's order,
// until `limit` folders are taken. Absent when they fit.
std::optional<LimitedFolders> limit_folders(const model::Plan& plan,
                                            const std::vector<model::Collection>& collections,
                                            std::size_t limit);

// Adds to `meta` the keywords of the folder names it lacks (mapped as labels are), while the
// destination's `keyword_limit` (the flags set count as keywords too) leaves room.
void keep_as_keywords(model::MessageMeta& meta, const std::vector<std::string>& folders,
                      std::optional<std::uint32_t> keyword_limit);

// The run's note about such messages.
std::string folder_limit_note(std::size_t limit);

}  // namespace quillmere::migration::engine
