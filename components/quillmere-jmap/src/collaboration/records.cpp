#include "collaboration/records.hpp"

#include "quillmere/vcard/vcard.hpp"

namespace quillmere::jmap::collaboration {

std::vector<cp::RemoteContact> contact_from_vcard(const contracts::identity::LocalId& account,
                                                  const std::vector<dav::DavResource>& resources) {
    std::vector<cp::RemoteContact> out;
    out.reserve(resources.size());
    for (const auto& r : resources) {
        auto card = vcard::parse_card(r.text);
        out.push_back(cp::RemoteContact{
            {account, r.href, r.etag}, card ? std::move(card->uid) : std::string(), r.text});
    }
    return out;
}

std::vector<cp::RemoteTask> task_from_vtodo(const contracts::identity::LocalId& account,
                                            const std::vector<dav::DavResource>& resources) {
    std::vector<cp::RemoteTask> out;
    out.reserve(resources.size());
    for (const auto& r : resources)
        out.push_back(cp::RemoteTask{{account, r.href, r.etag}, r.text});
    return out;
}

}  // namespace quillmere::jmap::collaboration
