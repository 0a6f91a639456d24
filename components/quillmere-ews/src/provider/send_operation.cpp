/*
 * Wraps an operation body in a SOAP envelope, posts it with retry and returns what the response
 * check makes of the answer; a transport error goes to the caller unchanged.
 */
#include "quillmere/ews/send_operation.hpp"

namespace quillmere::ews::provider {

contracts::provider::ProviderTask<xml::SoapElement> send_operation(
    const transport::EwsTransport& transport, std::string operation, std::string body) {
    auto envelope = xml::soap_envelope(body);
    body.clear();
    auto posted = transport::post_with_retry(transport, std::move(envelope));
    auto answer = co_await std::move(posted);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return xml::check_response_message(*answer, operation);
}

}  // namespace quillmere::ews::provider
