// The migration model records as this library names them: the shared records of the
// contracts library, gathered under quillmere::migration::model.
#pragma once

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/migration/catalog.hpp"
#include "quillmere/contracts/migration/data_kind.hpp"
#include "quillmere/contracts/migration/plan.hpp"
#include "quillmere/contracts/migration/report.hpp"
#include "quillmere/contracts/migration/run_view.hpp"
#include "quillmere/contracts/model/account.hpp"
#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/contracts/support/remote_folder.hpp"

namespace quillmere::migration::model {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::migration::Catalog;
using contracts::migration::Collection;
using contracts::migration::Counts;
using contracts::migration::data_kind_from_text;
using contracts::migration::data_kind_text;
using contracts::migration::DataKind;
using contracts::migration::Destination;
using contracts::migration::Failure;
using contracts::migration::KindCounts;
using contracts::migration::Plan;
using contracts::migration::Report;
using contracts::migration::RetryInfo;
using contracts::migration::Rounds;
using contracts::migration::RunState;
using contracts::migration::RunView;
using contracts::migration::Selection;
using contracts::migration::UnavailableCollection;
using contracts::model::Account;
using contracts::model::Flags;
using contracts::model::MessageMeta;
using contracts::support::RemoteFolder;

}  // namespace quillmere::migration::model
