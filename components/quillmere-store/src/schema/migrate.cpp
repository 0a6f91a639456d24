/*
 * Brings a database to kLatestVersion by running numbered steps in order, starting from the stored
 * version or from a newly created version 1. A step runs its SQL text, then its C++ part if it has
 * one, and stores its number last, all in one immediate transaction. A failure therefore leaves
 * the database at the last completed step, and a later run goes on from there. Steps 9 and 24
 * rebuild the accounts table and take a separate path with foreign keys switched off.
 */
#include <string>
#include <vector>

#include "quillmere/store/configuration.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/records/message_records.hpp"
#include "quillmere/store/sql.hpp"
#include "schema/scripts.hpp"

namespace quillmere::store::schema {

namespace {

using sqlite::Connection;

StoreResult<void> exec(Connection& c, std::string_view text) {
    return sql::lift(c.exec(text));
}

// Step 3's recount: counts membership only (no purges, discards or trash moves yet).
StoreResult<void> recount_virtual_outbox_accounts(Connection& c) {
    auto stmt = sql::prepare(
        c, "SELECT DISTINCT account_id FROM folders WHERE is_virtual=1 AND role='outbox'");
    if (!stmt)
        return std::unexpected(stmt.error());
    // The ids are gathered first, so folders is not updated while this query is still walking it.
    std::vector<std::int64_t> accounts;
    for (;;) {
        auto row = sql::lift(stmt->step());
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            break;
        auto id = sql::lift(stmt->column_int64(0));
        if (!id)
            return std::unexpected(id.error());
        accounts.push_back(*id);
    }
    // The predicate names folders.id of the outer UPDATE, which makes both subqueries count anew
    // for each folder row.
    const std::string p = folders::folder_visibility_predicate("folders.id");
    const std::string update =
        "UPDATE folders SET total_count=(SELECT count(*) FROM messages WHERE " + p +
        "),unread_count=(SELECT count(*) FROM messages WHERE seen=0 AND " + p +
        ") WHERE account_id=?1";
    // The update selects by account, so all folders of an account with a virtual Outbox are
    // recounted, not the Outbox alone.
    for (auto id : accounts) {
        if (auto r = sql::execute_id_param(c, update, id); !r)
            return std::unexpected(r.error());
    }
    return {};
}

// Step 26's move: each sidecar's search document into its own table. A text that does not read
// is left as it is (reading it fails as it did); an object keeps its other members as written.
StoreResult<void> move_search_documents(Connection& c) {
    // Only ids are held for the whole run; the texts, which can be large, are loaded one at a
    // time. The typeof test passes over NULL sidecars.
    auto ids = sql::query_all(c, "SELECT id FROM messages WHERE typeof(sidecar_json)='text'",
                              sql::columns<std::int64_t>);
    if (!ids)
        return std::unexpected(ids.error());
    for (const std::int64_t id : *ids) {
        auto text = sql::query_single(c, "SELECT sidecar_json FROM messages WHERE id=?1",
                                      sql::columns<std::string>, id);
        if (!text)
            return std::unexpected(text.error());
        auto sidecar = records::MessageSidecar::from_json(*text);
        if (!sidecar || !sidecar->index)
            continue;
        if (auto r = search::keep_document(c, id, *sidecar->index); !r)
            return r;
        // JSON may begin with whitespace, so the first other character decides the form: "\n {" is
        // an object, "[" is not.
        const auto first = text->find_first_not_of(" \t\r\n");
        const bool object = first != std::string::npos && (*text)[first] == '{';
        *text = std::string();
        StoreResult<std::int64_t> updated = 0;
        if (object) {
            updated = sql::execute(
                c,
                "UPDATE messages SET sidecar_json=json_remove(sidecar_json,'$.index') WHERE id=?1",
                id);
        } else {
            // The array form is written anew, as an object.
            sidecar->index.reset();
            auto rest = sidecar->to_json();
            if (!rest)
                return std::unexpected(rest.error());
            updated = sql::execute(c, "UPDATE messages SET sidecar_json=?2 WHERE id=?1", id, *rest);
        }
        if (!updated)
            return std::unexpected(updated.error());
    }
    return {};
}

// Runs after the step's SQL text and relies on it: step 3 recounts the Outbox folders the text has
// just filled, and step 26 writes to the table it has just created.
StoreResult<void> code_part(Connection& c, int step) {
    switch (step) {
        case 3:
            return recount_virtual_outbox_accounts(c);
        case 14:
            return configuration::init_meta(c);
        case 20:
            return configuration::migrate_profiles_v20(c);
        case 26:
            return move_search_documents(c);
        default:
            return {};
    }
}

template <class F>
StoreResult<void> in_immediate_transaction(Connection& c, F body) {
    if (auto b = sql::begin_immediate(c); !b)
        return b;
    auto r = body();
    if (!r) {
        sql::rollback(c);
        return r;
    }
    return sql::commit(c);
}

// There is no WHERE clause: the table is meant to hold the single row that create_version1
// inserts.
StoreResult<void> set_version(Connection& c, int n) {
    return exec(c, "UPDATE schema_version SET version=" + std::to_string(n));
}

StoreResult<void> ordinary_step(Connection& c, int n) {
    return in_immediate_transaction(c, [&]() -> StoreResult<void> {
        if (auto r = exec(c, upgrade_text(n)); !r)
            return r;
        if (auto r = code_part(c, n); !r)
            return r;
        return set_version(c, n);
    });
}

StoreResult<void> account_rebuild(Connection& c, int n) {
    return in_immediate_transaction(c, [&]() -> StoreResult<void> {
        if (auto r = exec(c, upgrade_text(n)); !r)
            return r;
        // With enforcement off, the drop and rename are not checked as they happen. This lists the
        // dangling references of the whole database, and a single one rolls the rebuild back.
        auto violations =
            sql::query_row<std::int64_t>(c, "SELECT count(*) FROM pragma_foreign_key_check");
        if (!violations)
            return std::unexpected(violations.error());
        if (*violations != 0)
            return std::unexpected(StoreError::invalid("Account migration broke references"));
        return set_version(c, n);
    });
}

StoreResult<void> rebuild_step(Connection& c, int n) {
    if (auto off = exec(c, "PRAGMA foreign_keys=0"); !off)
        return off;
    auto rebuilt = account_rebuild(c, n);
    // Enforcement comes back on even when the rebuild failed; the rebuild's own result is returned
    // only after that.
    if (auto on = exec(c, "PRAGMA foreign_keys=1"); !on)
        return on;
    return rebuilt;
}

}  // namespace

StoreResult<std::optional<std::int64_t>> stored_version(Connection& c) {
    auto exists =
        c.query_one<std::int64_t>("SELECT 1 FROM sqlite_master WHERE name='schema_version'");
    if (!exists) {
        // No table and a table without a row both give an empty optional, which bring_to_latest
        // takes as a new database.
        if (exists.error().is_no_rows())
            return std::optional<std::int64_t>{};
        return std::unexpected(StoreError::sql(exists.error()));
    }
    auto version = c.query_one<std::int64_t>("SELECT version FROM schema_version");
    if (!version) {
        if (version.error().is_no_rows())
            return std::optional<std::int64_t>{};
        return std::unexpected(StoreError::sql(version.error()));
    }
    return std::optional<std::int64_t>{*version};
}

StoreResult<void> create_version1(Connection& c) {
    // Script and version row are committed together, so the tables of version 1 do not appear
    // without their number.
    return in_immediate_transaction(c, [&]() -> StoreResult<void> {
        if (auto r = exec(c, version1_script()); !r)
            return r;
        return exec(c, "INSERT INTO schema_version VALUES (1)");
    });
}

StoreResult<void> run_step(Connection& c, int step) {
    if (step == 9 || step == 24)
        return rebuild_step(c, step);
    return ordinary_step(c, step);
}

StoreResult<void> bring_to_latest(Connection& c) {
    auto version = stored_version(c);
    if (!version)
        return std::unexpected(version.error());
    std::int64_t from = 0;
    if (!*version) {
        if (auto r = create_version1(c); !r)
            return r;
        from = 1;
    } else {
        from = **version;
        // A number above kLatestVersion is refused before anything is changed.
        if (from < 1 || from > kLatestVersion)
            return std::unexpected(StoreError::invalid("Unsupported schema version"));
    }
    // A stored 24 starts with step 25, a new database with step 2, and a stored kLatestVersion
    // runs nothing.
    for (int n = static_cast<int>(from) + 1; n <= kLatestVersion; ++n) {
        if (auto r = run_step(c, n); !r)
            return r;
    }
    return {};
}

}  // namespace quillmere::store::schema
