#pragma once

// Messages stored as synchronization stores them (blob, row, thread, search document), so that
// the store's message reads answer them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::testing {

// A message of `owner` in its folder "INBOX" (made on first use); `subject` is also its remote
// id, so it must be new to the account.
inline contracts::identity::LocalId store_message(const store::Store& store,
                                                  contracts::identity::LocalId owner,
                                                  std::string_view subject) {
    std::int64_t folder = 0;
    {
        auto writer = store.writer();
        EXPECT_TRUE(writer);
        auto& c = writer->connection();
        EXPECT_TRUE(
            c.execute("INSERT OR IGNORE INTO folders(account_id,name,full_path,remote_id) "
                      "VALUES(?1,'INBOX','INBOX','INBOX')",
                      owner.value()));
        auto id = c.query_one<std::int64_t>(
            "SELECT id FROM folders WHERE account_id=?1 AND remote_id='INBOX'", owner.value());
        EXPECT_TRUE(id);
        folder = id ? *id : 0;
    }
    const std::string text =
        "From: Ann <ann@example.test>\r\nTo: Bob <bob@example.test>\r\n"
        "Subject: " +
        std::string(subject) + "\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nhello\r\n";
    store::MessageImport import;
    import.mime.assign(text.begin(), text.end());
    import.fingerprint = contracts::support::sha256(import.mime);
    auto parsed = mime::parse_message(
        import.mime, contracts::identity::RemoteRef{owner, "INBOX", {}}, import.meta);
    EXPECT_TRUE(parsed);
    const auto document = store::records::SearchDocument::build(parsed->header, parsed->body_text);
    EXPECT_TRUE(store::blobs::write_blob(store, import.mime));
    auto id = store::write_transaction(store, [&](store::sqlite::Connection& c) {
        return store::messages::insert_message(c, folder, owner.value(), import, *parsed, document,
                                               std::string(subject));
    });
    EXPECT_TRUE(id) << id.error().debug_text();
    EXPECT_TRUE(store::messages::get_message(store, id->value()));
    return *id;
}

}  // namespace quillmere::core::testing
