#pragma once

// The account's DAV side (address books and task lists) on the origin of its JMAP API, through
// quillmere-dav: the session as a DAV connection with this side's texts. Every request carries
// the session's credentials and never follows a redirect by itself; discovery follows at most
// three on the same origin.

#include <vector>

#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/dav/resources.hpp"
#include "transport/session.hpp"

namespace quillmere::jmap::collaboration {

namespace davlib = ::quillmere::dav::lib;

// The texts and redirect rules of DAV requests on the origin of the JMAP API.
extern const davlib::DavProfile kJmapDavProfile;

// The session as a DAV connection on the origin of its API: its credentials, time-outs and
// count of received bytes.
davlib::ConnectionHandle dav_connection(const transport::JmapSession& session);

// The address books and task lists the connection's server offers; event calendars are the
// JMAP calendars' side.
contracts::provider::ProviderTask<std::vector<davlib::DavCollection>> discover_dav_collections(
    davlib::ConnectionHandle connection);

}  // namespace quillmere::jmap::collaboration
