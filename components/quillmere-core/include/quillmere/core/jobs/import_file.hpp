#pragma once

// One file of an import job's `files` option.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/json/error.hpp"
#include "quillmere/contracts/json/utc_time.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::core::jobs {

struct ImportFile {
    std::string path;
    std::optional<contracts::support::Digest> blob;
    std::optional<contracts::json::UtcTime> received_at;
    bool done = false;
    std::optional<std::string> error;

    // The `files` list of the job's options.
    static std::expected<std::vector<ImportFile>, contracts::json::Error> vec_from_value(
        const contracts::json::Value& value);

    friend bool operator==(const ImportFile&, const ImportFile&) = default;
};

}  // namespace quillmere::core::jobs
