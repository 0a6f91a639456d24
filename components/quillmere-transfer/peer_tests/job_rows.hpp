// A store made ready for a transfer job as synchronization and the job's creator leave it: folder
// rows, source messages with their bodies, and the job with its plan and item rows. Shared by the
// crash tests and the benchmark; failures come back as text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/store/transfers.hpp"

namespace quillmere::transfer::peer {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using store::records::TransferSource;

// Gives the new row's id back; store_source_message and insert_job take it as folder_row and
// target_row. The name and path are the fixed text 'f', so folders made here differ by account,
// remote id and row id.
inline std::expected<std::int64_t, std::string> insert_folder_row(const store::Store& s,
                                                                  std::int64_t account,
                                                                  const std::string& remote_id) {
    auto w = s.writer();
    auto done =
        w->connection().exec(fmt::format("INSERT INTO folders(account_id,name,full_path,remote_id) "
                                         "VALUES({},'f','f','{}')",
                                         account, remote_id));
    if (!done)
        return std::unexpected(done.error().message);
    // Read while the writer is still held: SQLite keeps the last rowid per connection, so the
    // value belongs to the insert above.
    return store::sql::last_insert_rowid(w->connection());
}

// Reads the message from the source and stores it in folder row `folder_row` as a synchronized
// message with its body; the result is its plan entry.
inline std::expected<TransferSource, std::string> store_source_message(
    runtime::Runtime& rt, const store::Store& s, contracts::provider::MailProvider& source,
    const RemoteRef& folder, std::int64_t folder_row, std::int64_t account, const RemoteRef& ref) {
    // Runs the provider's coroutine to its end, which makes this helper synchronous. The result
    // carries the raw bytes as well as the flags, keywords and received time.
    auto fetched = rt.block_on(source.fetch_flags(ref));
    if (!fetched)
        return std::unexpected("fetch: " + fetched.error().message());
    contracts::model::MessageMeta meta{fetched->received_at, fetched->flags, fetched->keywords};
    auto parsed = mime::parse_message(fetched->raw, folder, meta);
    if (!parsed)
        return std::unexpected(std::string("the source message does not parse"));
    // The digest covers the same raw bytes that write_blob stores below, so the message row and
    // the blob agree.
    store::MessageImport import{meta, fetched->raw, contracts::support::sha256(fetched->raw)};
    auto document = store::SearchDocument::build(parsed->header, parsed->body_text);
    // The body goes in before the row: a failure in between leaves a blob without a message, not a
    // message whose body is absent.
    if (auto blob = store::blobs::write_blob(s, fetched->raw); !blob)
        return std::unexpected(blob.error().debug_text());
    auto id = store::write_transaction(s, [&](store::sqlite::Connection& c) {
        return store::messages::insert_message(c, folder_row, account, import, *parsed, document,
                                               ref.remote_id);
    });
    if (!id)
        return std::unexpected(id.error().debug_text());
    // With cached left empty, transfer_message fetches the bytes from the source again instead of
    // reading a blob by digest. folder_row must convert to a LocalId, as the result is
    // dereferenced at once; a row id from insert_folder_row is what is meant here.
    return TransferSource{
        .subject = "",
        .id = *id,
        .remote = ref,
        .folder_id = *LocalId::from_row_id(folder_row),
        .size = fetched->raw.size(),
        .cached = std::nullopt,
        .meta = meta,
        .importance = store::records::Importance::Normal,
        .categories = {},
        .followup_due = std::nullopt,
        .followup_done = false,
    };
}

// A queued job `job` of `kind` ("CopyMessages" or "MoveMessages") carrying `sources` into the
// destination folder `target` (folder row `target_row`), its items and in-flight marks.
inline std::expected<void, std::string> insert_job(const store::Store& s, std::int64_t job,
                                                   std::string_view kind,
                                                   std::int64_t source_account,
                                                   std::int64_t destination_account,
                                                   std::int64_t target_row, const RemoteRef& target,
                                                   const std::vector<TransferSource>& sources) {
    // The plan is stored whole in options_json. Its sources keep the order of the vector, which is
    // also the order of the item rows' seq.
    store::records::TransferPlan plan{.version = 1, .target = target, .sources = sources};
    // Ids are written as JSON strings, and folder 0 stands for no folder. scope(3, 0) gives
    // "account_id":"3" with "folder_ids":[], while scope(4, 9) gives "account_id":"4" with
    // "folder_ids":["9"].
    const auto scope = [](std::int64_t a, std::int64_t f) {
        return fmt::format(
            R"({{"account_id":"{}","folder_ids":[{}],"calendar_ids":[],"addressbook_ids":[],)"
            R"("recursive":false}})",
            a, f ? fmt::format("\"{}\"", f) : "");
    };
    auto w = s.writer();
    auto& c = w->connection();
    // The kind is stored as a JSON string, its double quotes included: CopyMessages becomes
    // "CopyMessages" inside the SQL literal. An empty sources list gives a job with total 0 and no
    // items.
    auto created = c.exec(fmt::format(
        "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,total,created_at,"
        "updated_at) VALUES({},'\"{}\"','{}','{}','{}','queued',{},0,0)",
        job, kind, scope(source_account, 0), scope(destination_account, target_row),
        contracts::json::to_json(plan), sources.size()));
    if (!created)
        return std::unexpected(created.error().message);
    for (std::size_t seq = 0; seq < sources.size(); ++seq) {
        // The numbered placeholders let both statements share the job and message ids. For job 7
        // with messages 41 and 42, the first pass inserts (7, 0, 'message', 41) and sets
        // in_flight_job_id to 7 on message 41; the second does the same with seq 1 and message 42.
        auto item =
            c.exec(fmt::format("INSERT INTO job_items(job_id,seq,kind,local_id) "
                               "VALUES({0},{1},'message',{2}); UPDATE messages SET "
                               "in_flight_job_id={0} WHERE id={2}",
                               job, seq, sources[seq].id.value()));
        if (!item)
            return std::unexpected(item.error().message);
    }
    return {};
}

}  // namespace quillmere::transfer::peer
