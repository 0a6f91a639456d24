#pragma once

// The peers' CAs in one file that SSL_CERT_FILE names for the rest of the test program. The
// program that wrote the file removes it when it ends. A child of the program (started again
// with SSL_CERT_FILE naming such a file) takes its parent's rather than writing one of its own,
// which a kill would leave behind.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

inline void trust_ca_bundle(std::string_view prefix, const std::vector<std::string>& ca_files) {
    struct RemovedAtExit {
        std::filesystem::path path;
        ~RemovedAtExit() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    };
    static std::optional<RemovedAtExit> written;
    if (const char* named = std::getenv("SSL_CERT_FILE")) {
        const std::filesystem::path path(named);
        if (path.filename().string().starts_with(prefix) && std::filesystem::exists(path))
            return;
    }
    const auto path = std::filesystem::temp_directory_path() /
                      (std::string(prefix) + std::to_string(::getpid()) + ".pem");
    {
        std::ofstream out(path);
        for (const auto& file : ca_files) {
            std::ifstream ca(file);
            out << ca.rdbuf() << "\n";
        }
    }
    if (!written) {
        // Made in place: a temporary moved in would remove the file as it goes.
        written.emplace();
        written->path = path;
    }
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
}

}  // namespace quillmere::testing
