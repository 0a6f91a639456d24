// The shared fake accounts under the names the migration tests use.
#pragma once

#include "quillmere/migration/testing/crash_point.hpp"
#include "quillmere/testing/fake_account.hpp"

namespace quillmere::migration::testing {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::ProviderError;
using quillmere::testing::FakeAccount;
using quillmere::testing::FakeViews;
using quillmere::testing::local_id;
using quillmere::testing::ProviderTask;
using quillmere::testing::read_uid;
using quillmere::testing::StoredItem;
using quillmere::testing::StoredMessage;

}  // namespace quillmere::migration::testing
