// The readers of Graph's JSON (messages, recipients, events): any document is read or refused
// with an error value. The provider is only read for its account and user; it sends nothing.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/provider/token_source.hpp"
#include "quillmere/graph/calendar.hpp"
#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/graph/message_records.hpp"

namespace {

using namespace quillmere;

// Built on the first call and shared by all later inputs, so the cost of making it is paid once.
graph::GraphProvider& provider() {
    static boost::asio::io_context context;
    // Declared after context, so it is destroyed before the context whose executor it was given.
    static const auto made = [] {
        const auto account = contracts::identity::LocalId::from_row_id(7).value();
        auto created = graph::GraphProvider::new_full_access(
            context.get_executor(), account, "0f5d2a6e-7c1b-4d3e-9a8f-1b2c3d4e5f60",
            std::make_shared<contracts::provider::FixedTokenSource>("fuzz"),
            graph::GraphOptions{.service_root = "https://127.0.0.1:9/v1.0/"});
        // These settings are fixed, so a failure here has nothing to do with the input and must
        // not pass silently.
        if (!created)
            std::abort();
        return *created;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = contracts::json::parse_value(text);
    // Input that is no JSON ends here; the readers below are given parsed values only.
    if (!value)
        return 0;
    auto& p = provider();
    // The folder carries the provider's own account id, so both arguments of read_message name the
    // same account.
    const contracts::identity::RemoteRef folder{p.account_id(), "AAMk-inbox_=", std::nullopt};
    (void)graph::lib::read_message(p, folder, *value);
    (void)graph::lib::read_message_ref(p, *value);
    (void)graph::lib::read_email_address(*value);
    (void)graph::lib::read_recipients(&*value);
    (void)graph::calendar::event_to_ical(p, *value);
    return 0;
}
