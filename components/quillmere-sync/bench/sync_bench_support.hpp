// What the synchronization benchmarks share: store failures turned into exceptions, user
// FRANK's folder "Bench" filled with generated messages (one in three seen), and
// FRANK's account on Dovecot (IMAP provider) and Cyrus (JMAP provider) in a fresh store.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/imap_session.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/store_error.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"

namespace sync_bench {

template <class T>
T must_store(quillmere::store::StoreResult<T> value, const char* what) {
    if (!value)
        throw std::runtime_error(std::string(what) + ": " + value.error().debug_text());
    return std::move(*value);
}

inline void must_store(quillmere::store::StoreResult<void> value, const char* what) {
    if (!value)
        throw std::runtime_error(std::string(what) + ": " + value.error().debug_text());
}

inline std::string message(int n) {
    std::string m =
        "From: Frank <frank@example.test>\r\nTo: Frank <frank@example.test>\r\n"
        "Subject: sync bench " +
        std::to_string(n) + "\r\nMessage-ID: <sync-bench-" + std::to_string(n) +
        "@example.test>\r\nDate: Tue, 01 Dec 2020 10:00:00 +0000\r\n\r\n";
    const std::string line = "Lorem ipsum dolor sit amet " + std::to_string(n) + "\r\n";
    while (m.size() < 1500)
        m += line;
    return m;
}

// Dovecot's "Bench" filled by writing the messages straight into its Maildir (owned like the
// folder, internal date as the file's time), then indexed by one listing of every message's
// flags before any synchronization reads it: 100,000 messages in seconds, where one APPEND each
// takes minutes.
inline void fill_maildir(quillmere::runtime::Runtime& rt, quillmere::imap::ImapSession& session,
                         const std::map<std::string, std::string>& env, int count) {
    const auto folder =
        std::filesystem::path(env.at("MAIL_DIR")) / env.at("FRANK_USER") / "Maildir" / "Bench";
    struct stat owner {};
    if (::stat(folder.c_str(), &owner) != 0)
        throw std::runtime_error("no Maildir folder " + folder.string());
    const auto cur = folder / "cur";
    constexpr std::time_t kInternalDate = 1606816800;  // 01-Dec-2020 10:00:00 +0000
    const timespec times[2] = {{kInternalDate, 0}, {kInternalDate, 0}};
    for (int i = 0; i < count; ++i) {
        const std::string text = message(i);
        const auto file =
            cur / (std::to_string(kInternalDate) + ".M" + std::to_string(i) +
                   ".bench,S=" + std::to_string(text.size()) + (i % 3 == 0 ? ":2,S" : ":2,"));
        {
            std::ofstream out(file, std::ios::binary);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            if (!out.flush())
                throw std::runtime_error("cannot write " + file.string());
        }
        if (::chown(file.c_str(), owner.st_uid, owner.st_gid) != 0 ||
            ::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0)
            throw std::runtime_error("cannot set the owner and time of " + file.string());
    }
    bench::must(rt.block_on(session.select("Bench")), "SELECT Bench");
    auto listed = bench::must(rt.block_on(session.uid_fetch("1:*", "(FLAGS)")), "FETCH FLAGS");
    if (std::cmp_not_equal(listed.size(), count))
        throw std::runtime_error("Dovecot found " + std::to_string(listed.size()) + " of " +
                                 std::to_string(count) + " messages");
}

// "Bench" made again and filled (Dovecot and Cyrus both speak IMAP; Dovecot's Maildir, named by
// MAIL_DIR, is written directly, and Cyrus is filled over JMAP by the bench's bulk script where
// the bench knows where it lies).
inline void seed(quillmere::runtime::Runtime& rt, const std::map<std::string, std::string>& env,
                 int count) {
    using namespace quillmere;
    imap::ImapConnectionSettings s;
    s.username = env.at("FRANK_USER");
    s.password = env.at("FRANK_PASS");
    s.imap_host = env.at("TLS_NAME");
    s.imap_port = static_cast<std::uint16_t>(std::stoi(env.at("IMAPS_PORT")));
    s.imap_security = imap::MailSecurity::Tls;
    auto session = bench::must(rt.block_on(imap::lib::connect_and_login(s)), "sign-in for seeding");
    (void)rt.block_on(session.delete_mailbox("Bench"));
    bench::must(rt.block_on(session.create("Bench")), "CREATE Bench");
    if (env.contains("MAIL_DIR")) {
        fill_maildir(rt, session, env, count);
        session.close();
        return;
    }
#ifdef QUILLMERE_SYNC_BENCH_DIR
    // Cyrus: many messages a JMAP request.
    if (env.contains("JMAP_SESSION_URL")) {
        session.close();
        const std::string line =
            "python3 " QUILLMERE_SYNC_BENCH_DIR "/jmap_bulk_seed.py --session-url '" +
            env.at("JMAP_SESSION_URL") + "' --user '" + env.at("FRANK_USER") + "' --password '" +
            env.at("FRANK_PASS") + "' --cafile '" + env.at("CA_FILE") +
            "' --mailbox Bench --count " + std::to_string(count);
        if (std::system(line.c_str()) != 0)
            throw std::runtime_error("bulk seeding failed");
        return;
    }
#endif
    for (int i = 0; i < count; ++i) {
        const std::vector<std::string> flags =
            i % 3 == 0 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{};
        bench::must(
            rt.block_on(session.append("Bench", flags, "01-Dec-2020 10:00:00 +0000", message(i))),
            "APPEND");
    }
    session.close();
}

struct Server {
    std::string name;
    std::map<std::string, std::string> env;
    quillmere::contracts::support::AccountSettings settings;
};

// FRANK's accounts on the running peers, with SSL_CERT_FILE naming a bundle of their CAs. With
// `smtp`, the Dovecot account submits to the SMTP sink, whose CA joins the bundle; without, its
// submission address is one nothing listens on.
class Servers {
  public:
    explicit Servers(bool smtp)
        : dovecot{"dovecot", bench::peer_env("dovecot"), {}},
          cyrus{"cyrus", bench::peer_env("cyrus"), {}},
          bundle_(std::filesystem::temp_directory_path() /
                  ("quillmere-sync-bench-ca-" + std::to_string(::getpid()) + ".pem")) {
        using quillmere::contracts::model::AccountKind;
        if (smtp)
            sink = bench::peer_env("smtp");
        {
            std::ofstream out(bundle_);
            for (const auto* env : {&dovecot.env, &cyrus.env, &sink})
                if (env->contains("CA_FILE"))
                    out << std::ifstream(env->at("CA_FILE")).rdbuf() << "\n";
        }
        ::setenv("SSL_CERT_FILE", bundle_.c_str(), 1);

        dovecot.settings.kind = AccountKind::Imap;
        dovecot.settings.email = "frank@example.test";
        dovecot.settings.endpoints["imap_url"] =
            "imaps://" + dovecot.env.at("TLS_NAME") + ":" + dovecot.env.at("IMAPS_PORT");
        dovecot.settings.endpoints["smtp_url"] =
            smtp ? "smtps://" + sink.at("TLS_NAME") + ":" + sink.at("SUBMISSIONS_PORT")
                 : "smtps://" + dovecot.env.at("TLS_NAME") + ":19465";
        cyrus.settings.kind = AccountKind::Tarvexo;
        cyrus.settings.email = "frank@example.test";
        cyrus.settings.endpoints["jmap_session_url"] = cyrus.env.at("JMAP_SESSION_URL");
    }
    ~Servers() { std::filesystem::remove(bundle_); }
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;

    Server dovecot;
    Server cyrus;
    // The SMTP sink's settings; empty without `smtp`.
    std::map<std::string, std::string> sink;

  private:
    std::filesystem::path bundle_;
};

inline quillmere::contracts::provider::ProviderHandle connect(
    quillmere::runtime::Runtime& rt, const Server& server,
    quillmere::contracts::identity::LocalId account) {
    using namespace quillmere;
    const auto login = contracts::support::Credentials::password(server.env.at("FRANK_USER"),
                                                                 server.env.at("FRANK_PASS"));
    contracts::provider::ProviderHandle provider;
    if (server.settings.kind == contracts::model::AccountKind::Imap)
        provider = std::make_shared<imap::ImapProvider>(account);
    else
        provider = jmap::make_jmap_provider(
            account, std::make_shared<const contracts::support::AccountSettings>(server.settings));
    bench::must(rt.block_on(provider->connect(login, server.settings)), "connect");
    return provider;
}

struct Profile {
    std::filesystem::path dir;
    quillmere::store::Store store;
    quillmere::contracts::identity::LocalId account;

    quillmere::sync::mail::SyncContext context(
        quillmere::runtime::Runtime& rt,
        const quillmere::contracts::provider::ProviderHandle& provider) const {
        return {
            .store = store, .provider = provider, .account_id = account, .pool = &rt.blocking()};
    }
};

// A new store below the temporary directory holding only the server's account.
inline Profile new_profile(const Server& server, const std::string& tag) {
    using namespace quillmere;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillmere-sync-bench-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto opened = store::Store::open(dir / "store");
    if (!opened)
        throw std::runtime_error(opened.error().debug_text());
    auto created = must_store(
        store::accounts::create_account(*opened, server.settings, std::nullopt), "account");
    return Profile{dir, std::move(*opened), created.id};
}

// One mail synchronization of the account; answers its seconds.
inline double sync_once(quillmere::runtime::Runtime& rt, Profile& p,
                        const quillmere::contracts::provider::ProviderHandle& provider) {
    using namespace quillmere;
    const auto context = p.context(rt, provider);
    auto status = sync::actor::status_channel(p.account);
    const auto start = std::chrono::steady_clock::now();
    auto r = rt.block_on(sync::mail::sync_mail(context, status.first));
    const double elapsed = bench::seconds_since(start);
    if (!r)
        throw std::runtime_error("sync_mail: " + r.error().message());
    return elapsed;
}

inline std::int64_t stored_messages(const Profile& p) {
    auto reader = p.store.reader();
    auto n = reader->connection().query_one<std::int64_t>(
        "SELECT count(*) FROM messages WHERE account_id=?1", p.account.value());
    if (!n)
        throw std::runtime_error("count");
    return *n;
}

}  // namespace sync_bench
