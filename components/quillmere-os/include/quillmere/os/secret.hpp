#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::os {

// Secret bytes (any bytes, not only text). Wiped when destroyed; has no text form of its own,
// so it cannot end up in a log or an error message by accident.
class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string_view bytes) : bytes_(bytes) {}
    Secret(const Secret&) = default;
    Secret(Secret&& other) noexcept;
    Secret& operator=(const Secret& other);
    Secret& operator=(Secret&& other) noexcept;
    ~Secret();

    std::string_view bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    friend bool operator==(const Secret& a, const Secret& b) noexcept {
        return a.bytes_ == b.bytes_;
    }

  private:
    void wipe() noexcept;
    std::string bytes_;
};

}  // namespace quillmere::os
