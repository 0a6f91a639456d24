#include "quillmere/contracts/credentials/password_record.hpp"

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::json {
template <>
struct Codec<credentials::PasswordRecord> {
    using R = credentials::PasswordRecord;
    static constexpr auto record =
        json::record<R>("PasswordRecord", member("version", &R::version),
                        member("username", &R::username), member("password", &R::password));
};
}  // namespace quillmere::contracts::json

namespace quillmere::contracts::credentials {

std::expected<PasswordRecord, json::Error> PasswordRecord::from_json(std::string_view text) {
    return json::from_json<PasswordRecord>(text);
}

std::string PasswordRecord::to_json() const {
    PasswordRecord written = *this;
    written.version = 1;
    return json::to_json(written);
}

bool PasswordRecord::usable() const {
    return version == 1 && !username.empty() && !password.empty();
}

}  // namespace quillmere::contracts::credentials
