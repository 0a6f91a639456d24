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

// What discovery could not offer because it is on another server, never reached.
struct DavElsewhere {
    // The address books and task lists a home named there.
    std::vector<davlib::DavCollection> collections;
    // The principal, or a home of address books (task lists), is there.
    bool address_book_home = false;
    bool task_list_home = false;

    friend bool operator==(const DavElsewhere&, const DavElsewhere&) = default;
};

// The address books and task lists the connection's server offers; event calendars are the
// JMAP calendars' side. `elsewhere`, when given, receives what is on another server.
contracts::provider::ProviderTask<std::vector<davlib::DavCollection>> discover_dav_collections(
    davlib::ConnectionHandle connection, DavElsewhere* elsewhere = nullptr);

}  // namespace quillmere::jmap::collaboration
