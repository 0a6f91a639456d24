#include "provider/failure.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/ews/provider.hpp"
#include "quillmere/ews/xml.hpp"

// The extras of an Exchange mailbox: automatic replies read and written through the OOF
// operations, whose answers hold their response message inside an operation element of their
// own; rules and meeting links are refused.

namespace quillmere::ews::provider {

namespace {

using xml::SoapElement;

constexpr std::string_view kMissingAnswer = "Missing Exchange automatic reply response";

// The ResponseMessage of the first `response` element, mapped.
ProviderResult<SoapElement> oof_answer(std::string_view body, std::string_view response) {
    auto root = xml::parse_soap_response(body);
    if (!root)
        return std::unexpected(std::move(root.error()));
    std::vector<const SoapElement*> found;
    xml::collect_elements(*root, response, found);
    if (found.empty())
        return protocol_failure(kMissingAnswer);
    auto message = xml::require_child(*found.front(), "ResponseMessage");
    if (!message)
        return std::unexpected(std::move(message.error()));
    if (auto mapped = xml::map_response_code(**message); !mapped)
        return std::unexpected(std::move(mapped.error()));
    return *found.front();
}

std::optional<contracts::model::Timestamp> read_instant(const SoapElement& duration,
                                                        std::string_view name) {
    const auto* child = xml::find_child(duration, name);
    if (child == nullptr)
        return std::nullopt;
    auto parsed = contracts::json::parse_rfc3339(child->text);
    if (!parsed)
        return std::nullopt;
    return *parsed;
}

constexpr std::string_view kRulesRefusal = "Exchange rules use a different format than Sieve";

}  // namespace

ProviderTask<cp::AutomaticReplies> EwsProvider::get_automatic_replies() {
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto mailbox = xml::escape_text((*session)->mailbox);
    if (!mailbox)
        co_return std::unexpected(std::move(mailbox.error()));
    auto posted = transport::post_with_retry(
        (*session)->transport,
        xml::soap_envelope("<m:GetUserOofSettingsRequest><t:Mailbox><t:Address>" + *mailbox +
                           "</t:Address></t:Mailbox></m:GetUserOofSettingsRequest>"));
    auto body = co_await std::move(posted);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto answer = oof_answer(*body, "GetUserOofSettingsResponse");
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    auto settings = xml::require_child(*answer, "OofSettings");
    if (!settings)
        co_return std::unexpected(std::move(settings.error()));
    cp::AutomaticReplies replies;
    const auto* state = xml::find_child(**settings, "OofState");
    replies.enabled = state == nullptr || state->text != "Disabled";
    if (state != nullptr && state->text == "Scheduled")
        if (const auto* duration = xml::find_child(**settings, "Duration")) {
            replies.start = read_instant(*duration, "StartTime");
            replies.end = read_instant(*duration, "EndTime");
        }
    if (const auto* internal = xml::find_child(**settings, "InternalReply"))
        if (const auto* message = xml::find_child(*internal, "Message"))
            replies.message = message->text;
    co_return replies;
}

ProviderTask<void> EwsProvider::set_automatic_replies(cp::AutomaticReplies settings) {
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    const bool both = settings.start && settings.end;
    if (settings.start.has_value() != settings.end.has_value() ||
        (both && *settings.end <= *settings.start))
        co_return protocol_failure("Automatic replies require a valid start and end");
    const std::string_view state = !settings.enabled ? "Disabled" : both ? "Scheduled" : "Enabled";
    std::string duration;
    if (both)
        duration = "<t:Duration><t:StartTime>" + xml::format_datetime_utc(*settings.start) +
                   "</t:StartTime><t:EndTime>" + xml::format_datetime_utc(*settings.end) +
                   "</t:EndTime></t:Duration>";
    auto mailbox = xml::escape_text((*session)->mailbox);
    if (!mailbox)
        co_return std::unexpected(std::move(mailbox.error()));
    auto message = xml::escape_text(settings.message);
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    const std::string body =
        "<m:SetUserOofSettingsRequest><t:Mailbox><t:Address>" + *mailbox +
        "</t:Address></t:Mailbox><t:UserOofSettings><t:OofState>" + std::string(state) +
        "</t:OofState><t:ExternalAudience>All</t:ExternalAudience>" + duration +
        "<t:InternalReply><t:Message>" + *message +
        "</t:Message></t:InternalReply><t:ExternalReply><t:Message>" + *message +
        "</t:Message></t:ExternalReply></t:UserOofSettings></m:SetUserOofSettingsRequest>";
    auto posted = transport::post_with_retry((*session)->transport, xml::soap_envelope(body));
    auto answer = co_await std::move(posted);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    auto checked = oof_answer(*answer, "SetUserOofSettingsResponse");
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    co_return ProviderResult<void>{};
}

ProviderTask<std::string> EwsProvider::get_rules() {
    co_return std::unexpected(ProviderError::unsupported(kRulesRefusal));
}

ProviderTask<void> EwsProvider::set_rules(std::string) {
    co_return std::unexpected(ProviderError::unsupported(kRulesRefusal));
}

ProviderTask<std::string> EwsProvider::meeting_link(cp::MeetingLinkRequest) {
    co_return std::unexpected(
        ProviderError::unsupported("Tarvexo Meet is provided by Tarvexo Vadudozid"));
}

}  // namespace quillmere::ews::provider
