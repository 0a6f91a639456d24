#include "pim/receipts.hpp"

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/gmail/lib.hpp"

namespace quillmere::gmail::pim {

Json pending_mark() {
    return Json{{"pending", true}};
}

std::optional<Json> reference_json(const RemoteRef& ref) {
    auto value = contracts::json::parse_value(contracts::json::to_json(ref));
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

std::optional<RemoteRef> receipt_reference(const Json& receipt) {
    if (!receipt.is_object() || !receipt.contains("remote_id"))
        return std::nullopt;
    auto ref = contracts::json::from_value<RemoteRef>(receipt);
    if (!ref)
        return std::nullopt;
    return std::move(*ref);
}

bool refused_for_certain(const ProviderError& error) {
    using Kind = ProviderError::Kind;
    switch (error.kind()) {
        case Kind::Auth:
        case Kind::NotFound:
        case Kind::Conflict:
        case Kind::Unsupported:
            return true;
        case Kind::Protocol: {
            // Only the refusals of an answer below 500 or of the request itself: a success
            // whose body does not read may have created the item.
            const auto* protocol = error.get_if<ProviderError::Protocol>();
            if (protocol == nullptr)
                return false;
            return transport::is_rejection(error) || protocol->text == transport::kNotEnabled ||
                   protocol->text == transport::kInvalidRequest ||
                   protocol->text == transport::kInvalidIdentifier ||
                   protocol->text == transport::kInvalidApiAddress;
        }
        default:
            return false;
    }
}

ProviderTask<void> settle_refused_create(const GmailProvider& provider, std::string key,
                                         ProviderError error) {
    if (refused_for_certain(error))
        co_await provider.state_store().remove(std::move(key));
    co_return std::unexpected(std::move(error));
}

}  // namespace quillmere::gmail::pim
