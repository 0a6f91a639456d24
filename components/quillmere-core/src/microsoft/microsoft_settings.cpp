#include <cstdlib>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::core::microsoft {
namespace {

std::optional<std::string> setting_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string client_config_text(std::string_view client_id) {
    return "{\n  \"client_id\": " + contracts::json::to_text(contracts::json::Value(client_id)) +
           "\n}\n";
}

MicrosoftConfiguration configuration_from_settings() {
    MicrosoftConfiguration configuration;
    if (auto id = setting_value(kClientIdSetting))
        configuration.read_only_client = client_config_text(*id);
    if (auto origin = setting_value(kIdentityOriginSetting))
        configuration.identity_origin = *origin;
    if (auto root = setting_value(kGraphRootSetting)) {
        configuration.graph_root = *root;
        if (auto url = net::Url::parse(*root); url && url->is_special())
            configuration.graph_resource = url->origin() + "/";
    }
    return configuration;
}

}  // namespace quillmere::core::microsoft
