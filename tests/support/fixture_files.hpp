#pragma once

// Fixture files for the format tests: whole files as bytes, and a folder of them in name order.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere::test_support {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every regular file of `dir` (none when it is missing), sorted by path so seeds stay stable.
inline std::vector<std::string> read_corpus(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir))
        return out;
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.is_regular_file())
            paths.push_back(e.path());
    }
    std::ranges::sort(paths);
    for (const auto& p : paths)
        out.push_back(read_file(p));
    return out;
}

}  // namespace quillmere::test_support
