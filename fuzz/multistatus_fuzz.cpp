// The DAV multistatus reader: whatever a server answers gives responses with checked hrefs on
// the connection's origin, or an error value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmere/dav/multistatus.hpp"

namespace {

using namespace quillmere::dav::lib;

const DavConnection& connection() {
    static const DavConnection made = [] {
        DavConnection c;
        c.base_url = *quillmere::net::Url::parse("https://dav.example.test/dav/");
        c.profile = &kCalDavProfile;
        return c;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)parse_dav_document(kCalDavProfile, body);
    (void)parse_multistatus(connection(), body);
    if (auto kept = read_multistatus(connection(), body, ForeignHrefs::LeaveOut))
        for (const auto& response : kept->responses)
            if (!response.href.starts_with("https://dav.example.test/"))
                std::abort();
    (void)read_multistatus(connection(), body, ForeignHrefs::Refuse);
    return 0;
}
