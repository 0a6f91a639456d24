#pragma once

// What the write tests share: an in-memory state store, and the fixture's log of writes
// rendered as text for comparison with the expected files under expected/.

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "graph_test_support.hpp"

namespace quillmere::graph::testing {

inline contracts::json::Value parse_json(std::string_view text) {
    return contracts::json::parse_value(text).value();
}

// A state store in memory; `fail_writes` makes every write and insert fail.
class MemoryStore final : public cp::StateStore {
  public:
    ProviderTask<std::optional<std::string>> read_state(std::string key) override {
        std::lock_guard guard(mutex_);
        auto found = values_.find(key);
        co_return found == values_.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    ProviderTask<void> write_state(std::string key, std::string value) override {
        std::lock_guard guard(mutex_);
        if (fail_writes)
            co_return std::unexpected(cp::ProviderError::network("store down"));
        values_[key] = std::move(value);
        co_return std::expected<void, cp::ProviderError>{};
    }
    ProviderTask<bool> insert_state(std::string key, std::string value) override {
        std::lock_guard guard(mutex_);
        if (fail_writes)
            co_return std::unexpected(cp::ProviderError::network("store down"));
        co_return values_.emplace(std::move(key), std::move(value)).second;
    }
    std::map<std::string, std::string> values() const {
        std::lock_guard guard(mutex_);
        return values_;
    }
    void put(std::string key, std::string value) {
        std::lock_guard guard(mutex_);
        values_[std::move(key)] = std::move(value);
    }

    bool fail_writes = false;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

// Every request other than a GET: method and target, the headers a write depends on, then
// the body; blocks separated by a blank line.
inline std::string render_writes(const contracts::json::Value& log) {
    std::string out;
    for (const auto& entry : log) {
        const auto method = entry["method"].get<std::string>();
        if (method == "GET")
            continue;
        out += method + " " + entry["target"].get<std::string>() + "\n";
        for (const char* name : {"Authorization", "Prefer", "Content-Type", "If-Match"}) {
            if (entry["headers"].contains(name))
                out += std::string(name) + ": " + entry["headers"][name].get<std::string>() + "\n";
        }
        out += entry["body"].get<std::string>() + "\n\n";
    }
    return out;
}

// The GET targets in order.
inline std::vector<std::string> read_targets(const contracts::json::Value& log) {
    std::vector<std::string> out;
    for (const auto& entry : log) {
        if (entry["method"].get<std::string>() == "GET")
            out.push_back(entry["target"].get<std::string>());
    }
    return out;
}

inline std::string expected_path(const std::string& name) {
    return std::string(QUILLMERE_GRAPH_TEST_DIR) + "/expected/" + name;
}

// The text equals the expected file. With QUILLMERE_WRITE_EXPECTED set the file is written
// instead (to be read over before it is committed).
inline void expect_file(const std::string& name, const std::string& text) {
    const std::string path = expected_path(name);
    if (std::getenv("QUILLMERE_WRITE_EXPECTED") != nullptr) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing " << path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    EXPECT_EQ(text, buffer.str()) << name;
}

}  // namespace quillmere::graph::testing
