// The strict XML reader and the SOAP readers over it: every input is refused with an error value
// or read within the bounds, and the streamed and the tree reading of one answer never crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere/ews/xml.hpp"
#include "quillmere/xml/xml.hpp"

namespace {

using namespace quillmere;

// Counts the document the walk reports, to hold it against the bounds it was given.
struct Census final : xml::EventHandler {
    std::size_t elements = 0;
    std::size_t depth = 0;
    bool start(const xml::StartElement& element) override {
        ++elements;
        depth = std::max(depth, element.depth);
        return true;
    }
    bool text(std::string_view) override { return true; }
    bool end(const xml::EndElement&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    constexpr xml::Limits kLimits{.max_elements = 2000, .max_depth = 16, .max_attributes = 32};
    Census census;
    if (xml::walk(body, kLimits, census) &&
        (census.elements > kLimits.max_elements || census.depth > kLimits.max_depth))
        std::abort();
    (void)xml::parse_tree(body, kLimits);

    (void)ews::xml::parse_soap_response(body);
    if (auto message = ews::xml::check_response_message(body, "GetItem"))
        if (message->name != "GetItemResponseMessage")
            std::abort();
    (void)ews::xml::scan_response_codes(body, "UpdateFolderResponseMessage");
    return 0;
}
