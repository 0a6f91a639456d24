// A watcher of one journal's operations, for tests that stop the worker at a chosen point.
// A journal without a probe pays one pointer check per operation.
#pragma once

#include <memory>

#include "quillmere/migration/journal/migration_journal.hpp"

namespace quillmere::migration::journal {

class JournalProbe {
  public:
    virtual ~JournalProbe() = default;
    // Asked before an operation touches the database; false answers WorkerStopped instead.
    virtual bool admit() = 0;
    // Told after an operation that changed at least one row.
    virtual void wrote() = 0;
};

// Installs `probe` on the journal and every copy of its handle; null removes it. Handles opened
// anew on the same file are not affected.
void set_probe(const MigrationJournal& journal, std::shared_ptr<JournalProbe> probe);

}  // namespace quillmere::migration::journal
