// What the synchronization benchmarks share: store failures turned into exceptions and user
// FRANK's folder "Bench" filled over IMAP with generated messages (one in three seen).
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quillmere/imap/imap_session.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/store_error.hpp"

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

// "Bench" made again and filled (Dovecot and Cyrus both speak IMAP).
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
    for (int i = 0; i < count; ++i) {
        const std::vector<std::string> flags =
            i % 3 == 0 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{};
        bench::must(
            rt.block_on(session.append("Bench", flags, "01-Dec-2020 10:00:00 +0000", message(i))),
            "APPEND");
    }
    session.close();
}

}  // namespace sync_bench
