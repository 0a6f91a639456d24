/*
 * Writes mail transfer jobs straight into the tables, so tests can start from any job kind, state
 * or plan version. A test makes a message with source, turns it into a plan entry with plan_source
 * and passes the entries to job, which ties the job row, its items and the messages' marks
 * together. State is read back from the tables, not from the functions under test.
 */
#pragma once

#include "mail_fixture.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/store/transfers.hpp"

namespace quillmere::store::testing {

// Mail transfer jobs written as the (absent) job creator would: a plan, pending items and the
// in-flight marks of their messages. Source messages live in the IMAP account's INBOX, the
// destination is a Tarvexo account's folder "Dest".
class TransferFixture : public MailFixture {
  protected:
    void SetUp() override {
        // The base comes first because the folder and account helpers below need its store and
        // server_.
        MailFixture::SetUp();
        inbox_ = folder(server_, "INBOX", "inbox");
        dest_account_ = create(settings_of(AccountKind::Tarvexo, "t@example.test"));
        dest_ = folder(dest_account_, "Dest");
    }

    // The result is dereferenced unchecked, so v must be a row id that from_row_id accepts.
    static LocalId id_of(std::int64_t v) { return *LocalId::from_row_id(v); }

    struct Source {
        std::int64_t message = 0;
        std::string remote_id;
        std::string mime;
    };

    // A message of the IMAP account (or of `account`'s folder).
    Source source(std::string_view subject, std::int64_t account = 0, std::int64_t in = 0) {
        Source s;
        s.mime = mail(subject);
        s.remote_id = fmt::format("uid-{}", ++remote_counter_);
        // Zero stands for the default inbox or account. A caller that names another account must
        // name one of its folders too, or the row would pair that account with inbox_.
        s.message = insert(in ? in : inbox_, account ? account : server_, s.mime, s.remote_id);
        return s;
    }

    // Reads the account and folder from the stored row, so the plan matches the database at the
    // moment of the call; later changes to the row are not followed.
    records::TransferSource plan_source(const Source& s, bool cached = false) {
        auto row = messages::query_messages(store(), s.message);
        EXPECT_TRUE(row.has_value());
        records::TransferSource t{
            .subject = "s",
            .id = id_of(s.message),
            .remote = RemoteRef{row->account_id, s.remote_id, std::nullopt},
            .folder_id = row->folder_id,
            .size = s.mime.size(),
            .cached = std::nullopt,
            .meta = {},
            .importance = records::Importance::Normal,
            .categories = {},
            .followup_due = std::nullopt,
            .followup_done = false,
        };
        // With cached set, the plan pins the exact bytes by their SHA-256 digest; otherwise it
        // carries just their size.
        if (cached)
            t.cached = contracts::support::sha256(
                std::span(reinterpret_cast<const std::uint8_t*>(s.mime.data()), s.mime.size()));
        return t;
    }

    // A job over the sources; their items pending and their messages marked in flight.
    std::int64_t job(std::string_view kind, std::vector<records::TransferSource> sources,
                     std::string_view state = "running", std::uint8_t version = 1) {
        const auto id = ++job_counter_;
        records::TransferPlan plan{
            .version = version,
            .target = RemoteRef{id_of(dest_account_), "Dest", std::nullopt},
            .sources = sources,
        };
        const auto text = contracts::json::to_json(plan);
        // The job takes its source account from the first entry, so sources of one job should
        // share an account. An empty plan falls back to server_.
        const auto account = sources.empty() ? server_ : sources.front().remote.account_id.value();
        // Folder 0 yields an empty list: scope(3, 0) gives "account_id":"3" with "folder_ids":[],
        // and scope(3, 8) gives "folder_ids":["8"].
        const auto scope = [](std::int64_t a, std::int64_t f) {
            return fmt::format(
                R"({{"account_id":"{}","folder_ids":[{}],"calendar_ids":[],"addressbook_ids":[],)"
                R"("recursive":false}})",
                a, f ? fmt::format("\"{}\"", f) : "");
        };
        // The kind is stored as a JSON string, so it keeps its double quotes inside the SQL
        // quotes.
        sql(fmt::format(
            "INSERT INTO jobs(id,kind,source_json,target_json,options_json,state,total,created_at,"
            "updated_at) VALUES({},'\"{}\"','{}','{}','{}','{}',{},0,0)",
            id, kind, scope(account, 0), scope(dest_account_, dest_), text, state, sources.size()));
        // An item's seq is the position of its source in the plan, counted from 0.
        for (std::size_t seq = 0; seq < sources.size(); ++seq) {
            const auto message = sources[seq].id.value();
            sql(
                fmt::format("INSERT INTO job_items(job_id,seq,kind,local_id) VALUES({},{},"
                            "'message',{})",
                            id, seq, message));
            // A message holds one mark, so a later job over the same message takes it over.
            sql(fmt::format("UPDATE messages SET in_flight_job_id={} WHERE id={}", id, message));
        }
        return id;
    }

    std::string item_state(std::int64_t job, std::uint32_t seq = 0) {
        return value<std::string>(
            fmt::format("SELECT state FROM job_items WHERE job_id={} AND seq={}", job, seq));
    }
    std::string job_state(std::int64_t job) {
        return value<std::string>(fmt::format("SELECT state FROM jobs WHERE id={}", job));
    }

    static std::span<const std::uint8_t> bytes(std::string_view text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }

    // Names the id within the destination account; a receipt of another account has to be built by
    // hand.
    RemoteRef receipt(std::string id) { return RemoteRef{id_of(dest_account_), id, std::nullopt}; }

    std::int64_t inbox_ = 0;
    std::int64_t dest_account_ = 0;
    std::int64_t dest_ = 0;
    std::int64_t job_counter_ = 0;
    int remote_counter_ = 0;
};

}  // namespace quillmere::store::testing
