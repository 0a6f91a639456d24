#include "quillmere/contracts/support/content_reader.hpp"

#include <utility>

namespace quillmere::contracts::support {

namespace {

class CheckedContent final : public ContentReader {
  public:
    CheckedContent(SharedContentReader content, Digest digest)
        : content_(std::move(content)), digest_(digest) {}

    std::uint64_t size() const override { return content_->size(); }

    std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
        if (offset == 0 && hashed_ != 0) {
            hash_ = std::make_unique<Sha256Stream>();
            hashed_ = 0;
            checked_ = false;
        }
        if (offset != hashed_)
            return refuse("Content read out of order");
        auto got = content_->read(offset, into);
        if (!got)
            return refuse(content_->failure());
        if (*got > into.size() || (*got == 0 && offset < size()))
            return refuse("Content is shorter than its size");
        hash_->update(std::string_view(reinterpret_cast<const char*>(into.data()), *got));
        hashed_ += *got;
        if (hashed_ > size())
            return refuse("Content is longer than its size");
        if (hashed_ == size() && !checked_) {
            // Spent by finish(): a read again from the start makes a new one.
            if (hash_->finish() != digest_)
                return refuse("Content does not match its fingerprint");
            checked_ = true;
        }
        return got;
    }

    std::string failure() const override { return failure_; }

  private:
    std::optional<std::size_t> refuse(std::string text) {
        failure_ = std::move(text);
        return std::nullopt;
    }

    SharedContentReader content_;
    Digest digest_;
    std::unique_ptr<Sha256Stream> hash_ = std::make_unique<Sha256Stream>();
    std::uint64_t hashed_ = 0;
    bool checked_ = false;
    std::string failure_;
};

}  // namespace

SharedContentReader checked_content(SharedContentReader content, Digest digest) {
    return std::make_shared<CheckedContent>(std::move(content), digest);
}

std::optional<std::vector<std::uint8_t>> read_checked(ContentReader& content, const Digest& digest,
                                                      std::string* failure) {
    // Shares `content` without owning it: the wrapper lives only for this call.
    CheckedContent checked(SharedContentReader(&content, [](ContentReader*) {}), digest);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(checked.size()));
    std::uint64_t at = 0;
    do {
        auto got = checked.read(at, std::span(out).subspan(static_cast<std::size_t>(at)));
        if (!got) {
            if (failure != nullptr)
                *failure = checked.failure();
            return std::nullopt;
        }
        at += *got;
        if (*got == 0)
            break;
    } while (at < out.size());
    return out;
}

}  // namespace quillmere::contracts::support
