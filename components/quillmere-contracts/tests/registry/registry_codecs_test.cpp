// The registry declares the shapes the JSON writers produce. These checks hold the two
// together: a member added, renamed or moved in a record's codec must be mirrored in the
// registry (and so in the front-end's bindings), and the other way round.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere/contracts/json/folder_codecs.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/migration/catalog.hpp"
#include "quillmere/contracts/migration/data_kind.hpp"
#include "quillmere/contracts/migration/report.hpp"
#include "quillmere/contracts/migration/run_state.hpp"
#include "quillmere/contracts/migration/run_view.hpp"
#include "quillmere/contracts/model/account_codecs.hpp"
#include "quillmere/contracts/provider/capability_codecs.hpp"
#include "quillmere/contracts/registry/commands.hpp"
#include "quillmere/contracts/support/settings_codecs.hpp"

namespace quillmere::contracts::registry {
namespace {

// Returns the member names in the order the registry declares them. An unknown type name records a
// failure and yields an empty list, so the caller still has a value to compare and nothing is read
// through the null pointer.
std::vector<std::string> registry_members(std::string_view type_name) {
    std::vector<std::string> names;
    const TypeDecl* type = find_type(type_name);
    // EXPECT rather than ASSERT, because ASSERT expands to a bare return, which a function
    // returning a vector cannot contain. The function therefore goes on after a failed lookup, and
    // the check below guards the pointer.
    EXPECT_NE(type, nullptr) << type_name;
    if (type != nullptr) {
        for (const Member& m : type->members) {
            names.emplace_back(m.name);
        }
    }
    return names;
}

std::vector<std::string> registry_variants(std::string_view type_name) {
    std::vector<std::string> names;
    const TypeDecl* type = find_type(type_name);
    EXPECT_NE(type, nullptr) << type_name;
    if (type != nullptr) {
        for (const Variant& v : type->variants) {
            // Variants pass through the type's rename rule, so the names compared are the ones on
            // the wire, while member names are taken as declared.
            names.push_back(wire_variant_name(*type, v));
        }
    }
    return names;
}

// Copies a range of string-like names into a vector, so that both sides of a comparison have one
// type and a failure prints the elements.
template <class Names>
std::vector<std::string> strings(const Names& names) {
    return std::vector<std::string>(names.begin(), names.end());
}

// Vector equality covers length and order as well as spelling, so two swapped members fail just as
// a missing one does. FolderCounts, for example, must give total and then unread on both sides.
// Member types are not compared here.
template <class T>
void expect_record(std::string_view type_name) {
    EXPECT_EQ(strings(json::Codec<T>::record.names), registry_members(type_name)) << type_name;
}

template <class T>
void expect_enumeration(std::string_view type_name) {
    EXPECT_EQ(strings(json::Codec<T>::enumeration.names), registry_variants(type_name))
        << type_name;
}

TEST(RegistryAgainstCodecs, RecordMembersMatchTheWriters) {
    expect_record<model::Account>("Account");
    expect_record<model::Identity>("Identity");
    expect_record<model::OAuthState>("OAuthState");
    expect_record<provider::CapabilitySet>("CapabilitySet");
    expect_record<support::AccountSettings>("AccountSettings");
    expect_record<identity::RemoteRef>("RemoteRef");
    expect_record<support::RemoteFolder>("RemoteFolder");
    expect_record<model::FolderCounts>("FolderCounts");
    expect_record<migration::Collection>("Collection");
    expect_record<migration::Destination>("Destination");
    expect_record<migration::UnavailableCollection>("UnavailableCollection");
    expect_record<migration::Catalog>("Catalog");
    expect_record<migration::Selection>("Selection");
    expect_record<migration::RunView>("RunView");
    expect_record<migration::RetryInfo>("RetryInfo");
    expect_record<migration::Counts>("Counts");
    expect_record<migration::KindCounts>("KindCounts");
    expect_record<migration::Activity>("Activity");
    expect_record<migration::Report>("Report");
    expect_record<migration::Failure>("Failure");
}

TEST(RegistryAgainstCodecs, EnumerationNamesMatchTheWire) {
    expect_enumeration<model::AccountKind>("AccountKind");
    expect_enumeration<model::FolderRole>("FolderRole");
    expect_enumeration<migration::DataKind>("DataKind");
    expect_enumeration<migration::ActivityKind>("ActivityKind");
    expect_enumeration<migration::RunState>("RunState");
    // These three have variants that can carry a value, so their names are read from the form
    // tables and not through expect_enumeration. What the variants hold is not compared here.
    EXPECT_EQ(strings(support::detail::kCredentialsForm.names), registry_variants("Credentials"));
    EXPECT_EQ(strings(model::detail::kSyncWindowForm.names), registry_variants("SyncWindow"));
    EXPECT_EQ(strings(model::detail::kAccountStatusForm.names), registry_variants("AccountStatus"));
}

// The front-end's finished states are the table's.
TEST(RegistryAgainstCodecs, FinishedRunStatesAreTheTables) {
    std::vector<std::string> finished;
    // Collected in the order of kRunStates, which the registry's list must then follow too.
    for (migration::RunState state : migration::kRunStates) {
        if (migration::is_finished(state))
            finished.emplace_back(migration::state_name(state));
    }
    // Must stop the test on failure, since the lines below index element 0. Adding a second list
    // to the table also fails here.
    ASSERT_EQ(list_table().size(), 1u);
    EXPECT_EQ(list_table()[0].name, "finishedRunStates");
    EXPECT_EQ(list_table()[0].type, find_type("RunState"));
    EXPECT_EQ(strings(list_table()[0].values), finished);
}

}  // namespace
}  // namespace quillmere::contracts::registry
