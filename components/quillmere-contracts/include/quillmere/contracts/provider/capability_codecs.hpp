/*
 * Maps the fields of CapabilitySet to JSON member names through a compile-time table of name and
 * member-pointer pairs, held in a specialisation of json::Codec.
 */
#pragma once

// JSON form of the capability set: the 24 members in order, absent limits as null.

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/provider/capability_set.hpp"

// Must be visible before anything instantiates the codec for CapabilitySet, so code that reads or
// writes the set as JSON includes this header.
template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::provider::CapabilitySet> {
    using T = quillmere::contracts::provider::CapabilitySet;
    // The list is kept by hand: a field added to the struct but not here still compiles and still
    // counts in operator==, yet is left out of the JSON. The quoted names are independent of the
    // C++ ones, so renaming a field leaves stored texts readable, while changing a string does
    // not. No member is marked json::kDefaulted.
    static constexpr auto record = json::record<T>(
        "CapabilitySet", json::member("mail", &T::mail),
        json::member("mail_import", &T::mail_import), json::member("mail_push", &T::mail_push),
        json::member("server_threads", &T::server_threads),
        json::member("server_search", &T::server_search),
        json::member("arbitrary_keywords", &T::arbitrary_keywords),
        json::member("keyword_limit", &T::keyword_limit),
        json::member("max_message_size", &T::max_message_size),
        json::member("folder_hierarchy", &T::folder_hierarchy),
        json::member("multi_folder_message", &T::multi_folder_message),
        json::member("move_within_account", &T::move_within_account),
        json::member("drafts_on_server", &T::drafts_on_server),
        json::member("sent_on_server", &T::sent_on_server),
        json::member("vacation_response", &T::vacation_response),
        json::member("server_rules", &T::server_rules),
        json::member("shared_mailboxes", &T::shared_mailboxes),
        json::member("calendar", &T::calendar),
        json::member("calendar_ical_native", &T::calendar_ical_native),
        json::member("freebusy", &T::freebusy), json::member("scheduling", &T::scheduling),
        json::member("tasks", &T::tasks), json::member("contacts", &T::contacts),
        json::member("directory_search", &T::directory_search), json::member("oauth", &T::oauth));
};
