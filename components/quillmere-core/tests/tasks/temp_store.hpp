#pragma once

// A store in a fresh temporary profile directory, removed with the object.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quillmere/store/store.hpp"

namespace quillmere::core::testing {

struct TempStore {
    std::filesystem::path dir;
    std::optional<store::Store> store;

    explicit TempStore(const std::string& prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "no temporary directory";
            return;
        }
        dir = pattern;
        auto opened = store::Store::open(dir / "profile");
        if (!opened) {
            ADD_FAILURE() << opened.error().debug_text();
            return;
        }
        store = std::move(*opened);
    }
    ~TempStore() {
        store.reset();
        if (!dir.empty()) {
            std::filesystem::remove_all(dir);
        }
    }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;
};

}  // namespace quillmere::core::testing
