#pragma once

#include <string>

#include "quillmere/ews/transport.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::provider {

// Wraps `body` (the operation element, "<m:" + operation + ...) in the envelope, posts it and
// returns a copy of the operation's one response message when it succeeded. Transport failures
// come back unchanged.
contracts::provider::ProviderTask<xml::SoapElement> send_operation(
    const transport::EwsTransport& transport, std::string operation, std::string body);

}  // namespace quillmere::ews::provider
