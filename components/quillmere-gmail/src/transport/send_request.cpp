#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/gmail/transport.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::gmail::transport {

namespace {

constexpr std::chrono::seconds kRateLimitDelay{60};

enum class Refusal { RateLimited, DailyLimit, NotEnabled, AccountDenied, ItemDenied };

// A token of Google's error document short enough to show: letters, digits, "_" and ".".
std::optional<std::string> shown_token(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    return net::reason_token(value.get_ref<const std::string&>(), 64, "_.");
}

// Google's error document: {"error": {"errors": [{"reason"}], "status"}}, or none.
const Json* error_object(const std::optional<Json>& parsed) {
    if (!parsed || !parsed->is_object())
        return nullptr;
    const auto error = parsed->find("error");
    if (error == parsed->end() || !error->is_object())
        return nullptr;
    return &*error;
}

std::optional<Json> parse_error_body(std::string_view body) {
    if (body.size() > kErrorBodyLimit)
        return std::nullopt;
    auto parsed = contracts::json::parse_value(body);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

std::vector<std::string> reasons_of(const Json& error) {
    std::vector<std::string> out;
    if (const auto errors = error.find("errors"); errors != error.end() && errors->is_array())
        for (const Json& entry : *errors)
            if (entry.is_object())
                if (const auto reason = entry.find("reason"); reason != entry.end())
                    if (auto token = shown_token(*reason))
                        out.push_back(std::move(*token));
    return out;
}

Refusal classify_forbidden(const Json* error) {
    if (error == nullptr)
        return Refusal::AccountDenied;
    bool not_enabled = false;
    bool item = false;
    for (const auto& text : reasons_of(*error)) {
        // The daily quota passes by waiting too, only much later; it is no permission refusal.
        if (text == "dailyLimitExceeded")
            return Refusal::DailyLimit;
        if (text == "quotaExceeded" || text == "userRateLimitExceeded" ||
            text == "rateLimitExceeded")
            return Refusal::RateLimited;
        if (text == "accessNotConfigured")
            not_enabled = true;
        if (text == "forbidden")
            item = true;
    }
    const auto status = error->find("status");
    if (status != error->end() && status->is_string() &&
        status->get_ref<const std::string&>() == "RESOURCE_EXHAUSTED")
        return Refusal::RateLimited;
    if (not_enabled)
        return Refusal::NotEnabled;
    // "forbidden" refuses this one resource (an event or a list the user may not change); a
    // missing scope or an unexplained refusal holds for the whole account.
    return item ? Refusal::ItemDenied : Refusal::AccountDenied;
}

std::optional<std::string> host_of(std::string_view url) {
    auto parsed = net::Url::parse(url);
    if (!parsed || parsed->host().empty())
        return std::nullopt;
    return std::string(parsed->host());
}

// "(HTTP <status>, <Google's own reason>)": its first reason, else its status.
std::string refusal_of(long status, const Json* error) {
    std::optional<std::string> reason;
    if (error != nullptr) {
        auto reasons = reasons_of(*error);
        if (!reasons.empty())
            reason = std::move(reasons.front());
        else if (const auto named = error->find("status"); named != error->end())
            reason = shown_token(*named);
    }
    std::string text = "(HTTP " + std::to_string(status);
    if (reason)
        text += ", " + *reason;
    text += ")";
    return text;
}

// Google's own words for its refusal: the document's message, when it is short and printable.
std::optional<std::string> words_of(const Json* error) {
    if (error == nullptr)
        return std::nullopt;
    const auto message = error->find("message");
    if (message == error->end() || !message->is_string())
        return std::nullopt;
    const auto& text = message->get_ref<const std::string&>();
    if (text.empty() || text.size() > kShownWords ||
        contracts::support::has_control(text, contracts::support::IllFormed::ByteValue))
        return std::nullopt;
    return text;
}

// kRefused with the status, Google's reason and its words.
std::string refusal_text(long status, const Json* error) {
    std::string text = std::string(kRefused) + " " + refusal_of(status, error);
    if (auto words = words_of(error))
        text += ": " + *words;
    return text;
}

// A refusal that only a new sign-in answers, in Google's words.
ProviderError sign_in_refused(long status, const Json* error) {
    std::string text = refusal_text(status, error);
    text += text.ends_with('.') ? " Sign in again." : ". Sign in again.";
    return ProviderError::auth(cp::AuthKind::SignInRequired, text);
}

// A 401 or 403 is Google refusing the request; any other status below 500 is kRejected with
// the status and Google's own reason.
ProviderError rejected(long status, const Json* error) {
    if (status == 401 || status == 403)
        return ProviderError::refused(refusal_text(status, error));
    return ProviderError::protocol(std::string(kRejected) + " " + refusal_of(status, error));
}

bool stale_precondition(std::string_view body) {
    if (body.size() > kErrorBodyLimit)
        return false;
    auto parsed = contracts::json::parse_value(body);
    if (!parsed || !parsed->is_object())
        return false;
    const auto error = parsed->find("error");
    if (error == parsed->end() || !error->is_object())
        return false;
    const auto status = error->find("status");
    return status != error->end() && status->is_string() &&
           status->get_ref<const std::string&>() == "FAILED_PRECONDITION";
}

// A limit of the account that passes by waiting: a rate limit (403) or the daily quota.
ProviderError rate_limited(const net::HttpResponse& response, std::chrono::seconds delay,
                           bool daily_quota = false) {
    cp::ThrottleDetail detail;
    detail.server = host_of(response.final_url);
    detail.http_status = static_cast<std::uint16_t>(response.status);
    detail.daily_quota = daily_quota;
    detail.words = net::server_words(response);
    return ProviderError::throttled(delay, std::move(detail));
}

constexpr net::ServiceProfile kGoogleWaits{.retry = kGoogleRetry};

// Google's own rows: a 403 is read from its error document, a wait (429, 5xx) is the shared
// layer's with Google's Retry-After rule, and any other refusal keeps Google's reason.
ProviderError google_answer(const net::HttpResponse& response) {
    const long status = response.status;
    if (status == 429 || (status >= 500 && status <= 599))
        return net::throttled_error(kGoogleWaits, response, response.final_url);
    const auto error_body =
        status >= 400 && status <= 499 ? parse_error_body(response.body) : std::optional<Json>();
    const Json* error = error_object(error_body);
    if (status != 403)
        return rejected(status, error);
    switch (classify_forbidden(error)) {
        case Refusal::RateLimited:
            return rate_limited(response, kRateLimitDelay);
        case Refusal::DailyLimit:
            return rate_limited(response, daily_quota_wait(std::chrono::system_clock::now()), true);
        case Refusal::NotEnabled:
            return ProviderError::protocol(kNotEnabled);
        case Refusal::AccountDenied:
            return ProviderError::auth(cp::AuthKind::PermissionDenied, refusal_text(status, error));
        case Refusal::ItemDenied:
            break;
    }
    return rejected(status, error);
}

// People answers a stale etag with 400 FAILED_PRECONDITION rather than 409 or 412.
ProviderError people_answer(const net::HttpResponse& response) {
    if (response.status == 400 && stale_precondition(response.body))
        return ProviderError::conflict();
    return google_answer(response);
}

constexpr net::StatusRow kGoogleRows[] = {
    {300, 399, net::StatusAnswer::Own}, {401, 401, net::StatusAnswer::AccessTokenExpired},
    {403, 403, net::StatusAnswer::Own}, {410, 410, net::StatusAnswer::NotFound},
    {429, 429, net::StatusAnswer::Own}, {500, 599, net::StatusAnswer::Own},
};

constexpr net::TransportTexts kGoogleTransport{.failed = kRequestFailed,
                                               .interrupted = kIncompleteResponse};

const net::ServiceProfile kGoogleService{
    .rows = kGoogleRows,
    .otherwise = net::StatusAnswer::Own,
    .own = &google_answer,
};
const net::ServiceProfile kPeopleService{
    .rows = kGoogleRows,
    .otherwise = net::StatusAnswer::Own,
    .own = &people_answer,
};

// Step 4: reserve this call's start under pacing_lock. Abandoned while waiting, the reservation
// is never made. The account's pause is answered, not waited for: waited here, it would be
// waited again by the caller that the refusal reaches.
ProviderTask<void> pace(GoogleTransport& transport, std::uint32_t units) {
    auto permit = co_await acquire_request_permit(transport.pacing_lock());
    if (auto paused = transport.paused())
        co_return std::unexpected(std::move(*paused));
    co_await transport.clock().wait_until(transport.next_request_at());
    // A pause asked for by an answer that came while this call waited holds it as well.
    if (auto paused = transport.paused())
        co_return std::unexpected(std::move(*paused));
    transport.next_request_at() = transport.clock().now() + units * kUnitSpacing;
    co_return ProviderResult<void>{};
}

// Google's refusal of a message read that the account's profile answered: the message's alone,
// until kRefusedReads of them in a row make it the account's (a new sign-in, held).
ProviderError refused_read(GoogleTransport& transport, const std::string& form, long status,
                           const Json* error) {
    if (transport.count_refused_read(form) < kRefusedReads)
        return rejected(status, error);
    auto refused = ProviderError::auth(
        cp::AuthKind::SignInRequired, std::string(kReadsRefused) + " " + refusal_of(status, error) +
                                          " while the account itself answers. Sign in again.");
    transport.hold().note(refused);
    return refused;
}

// A wait the account's requests share: Google's limits of the account (429, a throttling 403).
// A 5xx is the failure of one answer, waited for by whoever retries it; holding the pacer for it
// would also hold the check that the account still answers, and the wait would count twice.
bool holds_the_account(const ProviderError::Throttled& wait) {
    return !wait.detail || !wait.detail->http_status || *wait.detail->http_status < 500;
}

// Gives a refused token back, unless it is the renewed token of a message's read: that one
// stays for the probe of the account's own profile, which gives it back when refused there too.
runtime::Task<void> give_back(GoogleTransport& transport, bool keep, std::string rejected) {
    if (keep)
        co_return;
    transport.count_refused_token(rejected);
    co_await transport.token_source().reject_token(std::move(rejected));
}

}  // namespace

std::chrono::seconds daily_quota_wait(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Midnight in the Pacific, taken at its later (standard time) instant: 08:00 UTC.
    const auto since_epoch = duration_cast<seconds>(now.time_since_epoch());
    const seconds day{86400};
    const seconds reset_of_day{8 * 3600};
    const seconds into_day = since_epoch % day;
    seconds wait =
        into_day < reset_of_day ? reset_of_day - into_day : day - into_day + reset_of_day;
    return std::max<seconds>(wait, hours(1));
}

bool is_rejection(const ProviderError& error) {
    const auto* protocol = error.get_if<ProviderError::Protocol>();
    return protocol != nullptr && (protocol->refusal || protocol->text.starts_with(kRejected));
}

ProviderTask<Json> send_request(GoogleTransport& transport, GoogleApi api, std::string method,
                                std::vector<std::string> path, QueryPairs query,
                                std::optional<Json> body, std::optional<std::string> if_match,
                                net::RequestScope scope, std::uint64_t answer_limit) {
    auto url = build_url(transport.origins(), api, path, query);
    if (!url)
        co_return std::unexpected(std::move(url.error()));
    std::optional<std::string> payload;
    if (body) {
        try {
            payload.emplace();
            payload->reserve(128);
            *payload = contracts::json::to_text(*body);
        } catch (const std::exception&) {
            co_return std::unexpected(ProviderError::protocol(kInvalidRequest));
        }
    }
    // A sign-in refused with a renewed token holds until the next attempt: no token is asked for.
    if (auto held = transport.hold().held())
        co_return std::unexpected(std::move(*held));
    const bool gmail = api == GoogleApi::Gmail;
    const std::uint64_t limit = answer_limit != 0 ? answer_limit
                                : gmail           ? kGmailBodyLimit
                                                  : kOtherBodyLimit;
    const std::uint32_t units = gmail ? quota_units(method, path) : 0;

    // A write whose answer was lost is settled by its caller, never sent again here.
    const bool read = method == "GET";
    if (!read)
        transport.count_write();
    const bool item_read = read && gmail && scope == net::RequestScope::Item;
    std::string form;
    if (item_read) {
        const auto named = std::ranges::find(query, std::string("format"),
                                             &std::pair<std::string, std::string>::first);
        if (named != query.end())
            form = named->second;
    }
    // Once a message read was refused with a token that the profile took, the next ones are
    // asked once with the token in hand: no renewal answers that refusal.
    const bool account_refusing = item_read && transport.refused_reads() > 0;
    auto given_back = std::make_shared<bool>(account_refusing);
    const net::BearerTokens tokens{
        .access_token = [&]() -> ProviderTask<std::string> {
            // Refused meanwhile by another call: this one's repeat asks for no token either.
            if (auto held = transport.hold().held())
                co_return std::unexpected(std::move(*held));
            if (gmail) {
                if (auto paced = co_await pace(transport, units); !paced)
                    co_return std::unexpected(std::move(paced.error()));
            }
            // Asked after the pacing, right before the token: a call refused while this one
            // was paced may have spent the last renewal.
            if (transport.renewals_spent()) {
                auto refused = ProviderError::auth(cp::AuthKind::SignInRequired);
                transport.hold().note(refused);
                co_return std::unexpected(std::move(refused));
            }
            co_return co_await transport.token_source().access_token();
        },
        .drop_token =
            [&transport, item_read, given_back](std::string rejected) {
                const bool keep = item_read && std::exchange(*given_back, true);
                return give_back(transport, keep, std::move(rejected));
            },
    };
    if (if_match && !net::header_safe(*if_match))
        co_return std::unexpected(ProviderError::network(kRequestFailed));
    std::shared_ptr<net::BodySink> collected;
    std::shared_ptr<std::atomic<std::uint64_t>> arrived;
    auto response = co_await net::send_with_bearer(
        tokens, read && !account_refusing, ProviderError::network(kRequestFailed),
        [&](std::string authorization) -> ProviderTask<net::HttpResponse> {
            net::HttpRequest request;
            request.method = method;
            request.url = *url;
            request.headers.push_back({"Authorization", std::move(authorization)});
            if (payload) {
                request.headers.push_back({"Content-Type", "application/json"});
                request.body = *payload;
            }
            if (if_match)
                request.headers.push_back({"If-Match", *if_match});
            request.redirects = net::RedirectPolicy::off();
            request.proxy = net::ProxyMode::None;
            request.connect_timeout = kConnectTimeout;
            request.total_timeout = kRequestTimeout;
            request.max_response_bytes = limit;
            request.repeatable = read;
            arrived = std::make_shared<std::atomic<std::uint64_t>>(0);
            request.received_bytes = arrived;
            collected = std::make_shared<net::BodySink>(
                net::BodySink{.limit = limit, .counted = transport.received_counter()});
            request.body_sink = [collected](std::string_view chunk) { collected->take(chunk); };
            auto sent = co_await transport.client().send(std::move(request));
            if (!sent) {
                const net::NetError& error = sent.error();
                if (error.kind == net::NetErrorKind::TooLarge) {
                    // The chunk the client refused at the limit was counted by no sink.
                    const std::uint64_t seen = arrived->load();
                    const std::uint64_t kept = collected->bytes.size();
                    if (kept > 0 && seen > kept)
                        transport.count_received(seen - kept);
                } else if (!collected->bytes.empty()) {
                    // Part of the body came: whatever ended the transfer, it is incomplete.
                    co_return std::unexpected(ProviderError::network(kIncompleteResponse));
                }
                co_return std::unexpected(net::transport_error(kGoogleTransport, error, limit));
            }
            co_return std::move(*sent);
        });
    if (!response)
        co_return std::unexpected(std::move(response.error()));

    const long status = response->status;
    if (status >= 200 && status <= 299) {
        transport.forget_renewals();
        if (item_read)
            transport.forget_refused_reads(form);
        if (collected->too_large)
            co_return std::unexpected(ProviderError::too_large(limit));
        if (collected->bytes.empty())
            co_return Json(nullptr);
        auto parsed = contracts::json::parse_value(collected->bytes);
        if (!parsed)
            co_return std::unexpected(ProviderError::protocol(kInvalidJson));
        co_return std::move(*parsed);
    }
    response->final_url = *url;
    // A renewed token refused again for one message while the account's own profile takes it:
    // the message is refused, not the sign-in.
    if (status == 401 && item_read) {
        std::vector<std::string> profile_path{"profile"};
        auto profile =
            co_await send_request(transport, GoogleApi::Gmail, "GET", std::move(profile_path), {});
        if (profile) {
            const auto error_body = parse_error_body(response->body);
            co_return std::unexpected(
                refused_read(transport, form, status, error_object(error_body)));
        }
        // Only the profile's own refusal is the sign-in's (which that read has noted); any
        // other failure says nothing yet.
        co_return std::unexpected(std::move(profile.error()));
    }
    // A read is sent again once with a renewed token: refused again, no further token helps.
    // The user signs in again, and until this attempt ends no call asks for a token.
    if (status == 401 && read) {
        const auto error_body = parse_error_body(response->body);
        auto refused = sign_in_refused(status, error_object(error_body));
        transport.hold().note(refused);
        co_return std::unexpected(std::move(refused));
    }
    auto error = net::check_status(api == GoogleApi::People ? kPeopleService : kGoogleService,
                                   *response, *url)
                     .error();
    // A limit of the account holds back its following Gmail requests too.
    if (const auto* wait = error.get_if<ProviderError::Throttled>();
        wait && gmail && holds_the_account(*wait))
        delay_next_request(transport, *wait);
    co_return std::unexpected(std::move(error));
}

}  // namespace quillmere::gmail::transport
