// Stored copy jobs from Dovecot into Cyrus: `count` generated messages of about `size` bytes
// carried by CopyMessages jobs of 256 messages (a plan's maximum) through the engine with its
// journal, beside a bare loop of the same provider calls and store steps per message (fetch,
// blob, body cache, import, header and body read-back, parse and fingerprint comparison) with no
// journal. Prints messages per second of both and their ratio, the store's commits per message
// of both, and the peak resident memory each phase added above what the process held when it
// began (for one message of 30 MiB: `quillmere-transfer-bench 1 31457280`).
//
// Run by hand against running peers: build with -DQUILLMERE_BENCHMARKS=ON, then
//   export QUILLMERE_PEERS_DIR=... QUILLMERE_JMAP_CHECK=tests/peers/jmap_check.py
//   quillmere-transfer-bench [count [size]]        (defaults 5000 and 2048)
// Source: Dovecot user FRANK (folder "Bench" replaced); destination: Cyrus user GRACE (emptied).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "job_rows.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/imap_session.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/large_buffers.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/messages/body_cache.hpp"
#include "quillmere/transfer/lib.hpp"

namespace {

using namespace quillmere;
using bench::must;
using bench::peer_env;
using bench::seconds_since;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::AccountProvider;
using store::records::TransferSource;

constexpr std::size_t kJobSize = 256;

// Commits of the store's one write connection.
struct CommitCount {
    std::uint64_t commits = 0;

    // SQLite keeps the address of this object as the hook's argument, so the object has to stay
    // where it is while commits can still happen. A connection has a single commit hook, so
    // attaching another one would replace this one.
    void attach(const store::Store& s) {
        auto writer = s.writer();
        if (!writer)
            throw std::runtime_error("writer: " + writer.error().debug_text());
        ::sqlite3_commit_hook(
            writer->connection().handle(),
            [](void* self) {
                ++static_cast<CommitCount*>(self)->commits;
                // Zero lets the commit go ahead; any other value would turn it into a rollback.
                return 0;
            },
            this);
    }
};

// VmRSS or VmHWM of this process in KiB.
std::uint64_t status_kib(const std::string& key) {
    // Finds the line that begins with the key and a colon and reads the number after it. stoull
    // skips the blanks before the digits and stops at the unit, so "VmHWM:   5120 kB" gives 5120.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stoull(line.substr(key.size() + 1));
    throw std::runtime_error("no " + key + " in /proc/self/status");
}

// The peak resident set from here on, measured from the current resident set.
struct PeakAbove {
    // VmHWM belongs to the whole process, so a second PeakAbove resets the mark that the first one
    // reads. Use one at a time, built just before the phase it measures; what was allocated
    // earlier is then part of the base.
    std::uint64_t base_kib = 0;

    PeakAbove() {
        // "5" resets VmHWM to the current resident set.
        std::ofstream("/proc/self/clear_refs") << "5";
        base_kib = status_kib("VmRSS");
    }
    // Reads the mark at the moment of the call, so later allocations can still raise it. With a
    // base of 10240 KiB and a peak of 15360 KiB the result is 5.0; a peak at or below the base
    // gives 0.0 instead of wrapping the unsigned subtraction.
    double mib() const {
        const auto peak = status_kib("VmHWM");
        return peak > base_kib ? static_cast<double>(peak - base_kib) / 1024.0 : 0.0;
    }
};

// Unwraps a result whose error is plain text, as the job row helpers return it. An error becomes
// an exception prefixed with `what`, which ends the run in main's catch.
template <class T>
T must_text(std::expected<T, std::string> value, const char* what) {
    if (!value)
        throw std::runtime_error(std::string(what) + ": " + value.error());
    return std::move(*value);
}

// Overload resolution prefers this non-template function for a void result, which has no value to
// move out.
inline void must_text(std::expected<void, std::string> value, const char* what) {
    if (!value)
        throw std::runtime_error(std::string(what) + ": " + value.error());
}

// The counterpart of must_text for store results, whose error is an object that is asked for its
// debug text.
template <class T>
T must_store(store::StoreResult<T> value, const char* what) {
    if (!value)
        throw std::runtime_error(std::string(what) + ": " + value.error().debug_text());
    return std::move(*value);
}

// Both maps are filled when the object is built. Later lookups use at(), so a key absent from a
// peer's environment throws and is reported by main.
struct Peers {
    std::map<std::string, std::string> dovecot = peer_env("dovecot");
    std::map<std::string, std::string> cyrus = peer_env("cyrus");
};

// SSL_CERT_FILE names a single file, so the CA certificates of both peers are joined into one PEM
// file. main calls this before it creates the Runtime, hence before the first TLS connection. The
// process id in the name keeps concurrent runs apart.
void trust(const Peers& peers) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("quillmere-transfer-bench-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream out(path);
    for (const auto* env : {&peers.dovecot, &peers.cyrus})
        out << std::ifstream(env->at("CA_FILE")).rdbuf() << "\n";
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
}

// The number goes into the subject, the Message-ID and each body line, so no two messages of a run
// have the same content; a destination that keeps one message per content would otherwise merge
// them.
std::string message(int n, std::size_t size) {
    std::string m =
        "From: Frank <frank@example.test>\r\nTo: Grace <grace@example.test>\r\n"
        "Subject: transfer bench " +
        std::to_string(n) + "\r\nMessage-ID: <xfer-bench-" + std::to_string(n) +
        "@example.test>\r\nDate: Tue, 01 Dec 2020 10:00:00 +0000\r\n\r\n";
    const std::string line =
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit " + std::to_string(n) + "\r\n";
    // Whole lines are added until the size is reached, so a message can exceed it by less than one
    // line. Message 0 at size 2048 has 175 bytes of header and 32 lines of 59 bytes, 2063 in all.
    // A size below the header's length gives a message without a body.
    while (m.size() < size)
        m += line;
    return m;
}

// Replaces the source folder through an IMAP session of its own, apart from the provider that
// connect() sets up later for the measured phases.
void seed_source(runtime::Runtime& rt, const Peers& peers, int count, std::size_t size) {
    imap::ImapConnectionSettings s;
    s.username = peers.dovecot.at("FRANK_USER");
    s.password = peers.dovecot.at("FRANK_PASS");
    s.imap_host = peers.dovecot.at("TLS_NAME");
    s.imap_port = static_cast<std::uint16_t>(std::stoi(peers.dovecot.at("IMAPS_PORT")));
    s.imap_security = imap::MailSecurity::Tls;
    auto session = must(rt.block_on(imap::lib::connect_and_login(s)), "source sign-in");
    (void)rt.block_on(session.delete_mailbox("Bench"));
    // The folder of an earlier run is deleted first, since IMAP refuses to create one that exists.
    // The deletion's result is ignored because on a first run there is nothing to delete.
    must(rt.block_on(session.create("Bench")), "CREATE Bench");
    for (int i = 0; i < count; ++i) {
        // Messages 0, 3, 6 and so on are seeded as read and the others without flags, so the
        // folder holds both kinds.
        const std::vector<std::string> flags =
            i % 3 == 0 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{};
        must(rt.block_on(
                 session.append("Bench", flags, "01-Dec-2020 10:00:00 +0000", message(i, size))),
             "APPEND");
    }
    session.close();
}

// Used twice, for the account row that main creates and for the live connection in connect(), so
// the stored settings and the ones in use agree.
contracts::support::AccountSettings imap_settings(const Peers& peers) {
    contracts::support::AccountSettings s;
    s.kind = contracts::model::AccountKind::Imap;
    s.email = "frank@example.test";
    s.endpoints["imap_url"] =
        "imaps://" + peers.dovecot.at("TLS_NAME") + ":" + peers.dovecot.at("IMAPS_PORT");
    // Never reached: the jobs send nothing.
    s.endpoints["smtp_url"] = "smtps://" + peers.dovecot.at("TLS_NAME") + ":19465";
    return s;
}

contracts::support::AccountSettings jmap_settings(const Peers& peers) {
    contracts::support::AccountSettings s;
    s.kind = contracts::model::AccountKind::Tarvexo;
    s.email = "grace@example.test";
    s.endpoints["jmap_session_url"] = peers.cyrus.at("JMAP_SESSION_URL");
    return s;
}

// The steps depend on each other: main fills in the two account ids, connect() builds the
// providers from them, load_sources() fills `sources` and `bench_folder`, and then the two rate
// methods can run. The runtime and the peers are held by reference and must outlive this object.
struct Bench {
    runtime::Runtime& rt;
    const Peers& peers;
    store::Store store;
    std::int64_t source_account = 0;
    std::int64_t destination_account = 0;
    std::shared_ptr<AccountProvider> source{};
    std::shared_ptr<AccountProvider> destination{};
    std::optional<RemoteRef> bench_folder{};
    std::vector<TransferSource> sources{};
    CommitCount counted{};

    // Needs both account rows to exist, because each provider is bound to the row id of its
    // account.
    void connect() {
        auto imap = std::make_shared<imap::ImapProvider>(*LocalId::from_row_id(source_account));
        const auto in_settings = imap_settings(peers);
        must(rt.block_on(
                 imap->connect(contracts::support::Credentials::password(
                                   peers.dovecot.at("FRANK_USER"), peers.dovecot.at("FRANK_PASS")),
                               in_settings)),
             "source connect");
        // Shared ownership, because the provider is constructed with the same settings object that
        // is then passed to its connect call.
        auto out_settings =
            std::make_shared<const contracts::support::AccountSettings>(jmap_settings(peers));
        auto jmap =
            jmap::make_jmap_provider(*LocalId::from_row_id(destination_account), out_settings);
        must(rt.block_on(
                 jmap->connect(contracts::support::Credentials::password(
                                   peers.cyrus.at("GRACE_USER"), peers.cyrus.at("GRACE_PASS")),
                               *out_settings)),
             "destination connect");
        source = imap;
        destination = jmap;
    }

    // The source folder's messages as synchronization would have stored them.
    std::int64_t load_sources() {
        auto* in = source->as_mail();
        auto folders = must(rt.block_on(in->list_folders()), "source folders");
        const auto bench = std::find_if(folders.begin(), folders.end(),
                                        [](const auto& f) { return f.full_path == "Bench"; });
        if (bench == folders.end())
            throw std::runtime_error("no Bench folder");
        // Kept in a member because bare_rate() parses the fetched messages against this folder.
        bench_folder = bench->remote;
        const auto row = must_text(
            transfer::peer::insert_folder_row(store, source_account, bench_folder->remote_id),
            "source folder row");
        // An empty cursor asks for the first page. Each page brings the cursor of the next one,
        // and a page without a cursor ends the loop.
        std::optional<std::string> cursor;
        do {
            auto page =
                must(rt.block_on(in->migration_inventory(*bench_folder, cursor)), "inventory");
            // The store writes made here do not enter the figures, since each phase subtracts the
            // commit count it found at its own start.
            for (const auto& ref : page.items)
                sources.push_back(
                    must_text(transfer::peer::store_source_message(rt, store, *in, *bench_folder,
                                                                   row, source_account, ref),
                              "source message"));
            cursor = page.next;
        } while (cursor);
        return row;
    }

    // Creates a top-level folder at the destination and its row in the store. The jobs need both,
    // while the bare loop uses just the remote reference. Both callers do this before they start
    // their clock.
    std::pair<RemoteRef, std::int64_t> target(const std::string& name) {
        auto created = must(rt.block_on(destination->as_mail()->create_folder(std::nullopt, name)),
                            "destination folder");
        const auto row = must_text(
            transfer::peer::insert_folder_row(store, destination_account, created.remote.remote_id),
            "destination folder row");
        return std::pair<RemoteRef, std::int64_t>{created.remote, row};
    }

    double engine_rate() {
        const auto [folder, row] = target("XferEngine");
        // No probe is given, so the engine runs without the callbacks that the crash tests use.
        transfer::TransferContext ctx{store, &rt.blocking(), transfer::steady_clock(), nullptr};
        std::vector<std::int64_t> jobs;
        // Cuts the sources into consecutive batches, the last one possibly shorter: 5000 messages
        // give 19 jobs of 256 and one of 136. The job rows are written in this loop, ahead of the
        // commit snapshot and the clock, so planning is not measured.
        for (std::size_t first = 0; first < sources.size(); first += kJobSize) {
            const auto last = std::min(sources.size(), first + kJobSize);
            const std::vector<TransferSource> batch(sources.begin() + first,
                                                    sources.begin() + last);
            // Ids are assigned here, counting up from 1. That works because main opens a new store
            // and this method runs once on it.
            const auto job = static_cast<std::int64_t>(jobs.size() + 1);
            must_text(transfer::peer::insert_job(store, job, "CopyMessages", source_account,
                                                 destination_account, row, folder, batch),
                      "job rows");
            jobs.push_back(job);
        }
        // From here the order matters: the commit snapshot, then the memory base, then the clock,
        // so that the setup above is in none of the three figures.
        const auto commits = counted.commits;
        const PeakAbove peak;
        const auto start = std::chrono::steady_clock::now();
        for (const auto job : jobs) {
            // A successful result says that the run stopped in good order, which includes a paused
            // or cancelled job. The loop further down therefore reads each job's state from the
            // store.
            auto ran = rt.block_on(transfer::lib::run_transfer_plan(ctx, job, source, destination));
            if (!ran)
                throw std::runtime_error(std::string("job: ") +
                                         std::string(transfer::failure_text(ran.error())));
        }
        // Taken before the report and the checks, so their store reads and output do not lengthen
        // the measured time.
        const double elapsed = seconds_since(start);
        report("engine", commits, peak);
        std::size_t done = 0;
        for (const auto job : jobs) {
            const auto row = must_store(store::transfers::get_job(store, job), "job");
            if (row.state != store::transfers::JobState::Done)
                throw std::runtime_error("job " + std::to_string(job) + " did not finish");
            // The state is about the job and this count about its messages, so both are checked
            // before the rate is accepted.
            if (row.failed != 0)
                throw std::runtime_error("job " + std::to_string(job) + " failed " +
                                         std::to_string(row.failed) + " messages");
            done += row.done;
        }
        // The rate divides the full number of sources by the time, so it would be too high if some
        // of them had not been carried.
        if (done != sources.size())
            throw std::runtime_error("the jobs carried " + std::to_string(done) + " of " +
                                     std::to_string(sources.size()) + " messages");
        return static_cast<double>(sources.size()) / elapsed;
    }

    // Does by hand, message by message, what a job does to copy, with no job row or item journal.
    // The provider calls and the checks should stay in step with the engine's, or the printed
    // ratio compares different work.
    double bare_rate() {
        const auto folder = target("XferBare").first;
        auto* in = source->as_mail();
        auto* out = destination->as_mail();
        const auto commits = counted.commits;
        const PeakAbove peak;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& planned : sources) {
            auto fetched = must(rt.block_on(in->fetch_flags(planned.remote)), "fetch");
            const auto raw = std::move(fetched.raw);
            const auto parsed = mime::parse_message(raw, *bench_folder, planned.meta);
            if (!parsed)
                throw std::runtime_error("the source message does not parse");
            // Computed once from the source's octets and used twice: it goes with the import
            // request, and the copy read back is compared with it.
            const auto fingerprint = contracts::support::sha256(raw);
            must_store(store::blobs::write_blob(store, raw), "blob");
            const auto document = store::SearchDocument::build(parsed->header, parsed->body_text);
            const std::optional<std::vector<store::records::AttachmentMeta>> attachments =
                parsed->header.attachments;
            must_store(store::remote::cache_message_body(store, planned.id, planned.remote, raw,
                                                         document, attachments, std::nullopt),
                       "body cache");
            contracts::provider::ImportRequest request{
                .raw = raw, .fingerprint = fingerprint, .meta = planned.meta};
            auto imported =
                must(rt.block_on(out->import_message(folder, std::move(request))), "import");
            const std::vector<RemoteRef> wanted{imported.remote()};
            // Asks for exactly the reference that the import returned, so one header is expected;
            // any other number means the copy cannot be found in the target folder.
            auto headers = must(rt.block_on(out->fetch_headers(folder, wanted)), "read-back");
            if (headers.size() != 1)
                throw std::runtime_error("the copy is not in its folder");
            auto copy = must(rt.block_on(out->fetch_flags(imported.remote())), "read-back body");
            // The size from the header listing is compared first, which spares the hash when it
            // already differs. The hash then ties the copy to the source's octets, not merely to
            // what the destination says about itself.
            if (copy.raw.size() != headers.front().size ||
                contracts::support::sha256(copy.raw) != fingerprint)
                throw std::runtime_error("the copy differs");
            if (!mime::parse_message(copy.raw, folder, planned.meta))
                throw std::runtime_error("the copy does not parse");
        }
        // Computed before report() prints, so the output is not part of the time.
        const double rate = static_cast<double>(sources.size()) / seconds_since(start);
        report("bare loop", commits, peak);
        return rate;
    }

    // Relates the commits since the snapshot to the number of sources: 15000 commits for 5000
    // messages print as 3.00. The peak is read here too, so call this right after the phase,
    // before anything else allocates much.
    void report(const char* phase, std::uint64_t commits_before, const PeakAbove& peak) const {
        std::printf("%s: %.2f store commits per message, peak %.1f MiB above its start\n", phase,
                    static_cast<double>(counted.commits - commits_before) /
                        static_cast<double>(sources.size()),
                    peak.mib());
    }
};

}  // namespace

int main(int argc, char** argv) {
    // As the program does: its large buffers go back to the system when freed.
    quillmere::runtime::return_large_buffers();
    // Line buffering shows the progress lines as they are printed even when the output goes to a
    // pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        // An argument that is not a number makes the conversion throw, which ends in the catch
        // below with exit code 1.
        const int count = argc > 1 ? std::stoi(argv[1]) : 5000;
        const std::size_t size = argc > 2 ? std::stoul(argv[2]) : 2048;
        const Peers peers;
        trust(peers);
        runtime::Runtime rt;
        std::printf("seeding %d messages of about %zu bytes\n", count, size);
        seed_source(rt, peers, count, size);
        bench::wipe_destination(peers.cyrus);

        const auto dir = std::filesystem::temp_directory_path() /
                         ("quillmere-transfer-bench-" + std::to_string(::getpid()));
        // Process ids are reused, so a directory left by an earlier process with the same id is
        // cleared; the store and the job ids must start from nothing.
        std::filesystem::remove_all(dir);
        auto opened = store::Store::open(dir / "store");
        if (!opened)
            throw std::runtime_error(opened.error().debug_text());
        Bench b{rt, peers, *opened};
        // Attached once Bench is in its final place, since the hook keeps the address of
        // `counted`.
        b.counted.attach(b.store);
        b.source_account =
            must_store(store::accounts::create_account(b.store, imap_settings(peers), std::nullopt),
                       "source account")
                .id.value();
        b.destination_account =
            must_store(store::accounts::create_account(b.store, jmap_settings(peers), std::nullopt),
                       "destination account")
                .id.value();
        b.connect();
        b.load_sources();
        // Ends the run before anything is measured if the folder's inventory does not match what
        // was seeded.
        if (b.sources.size() != static_cast<std::size_t>(count))
            throw std::runtime_error("the source holds another number of messages");

        // Cyrus keeps one message per content, so each phase starts from an empty destination.
        const double engine = b.engine_rate();
        std::printf("engine (%zu-message CopyMessages jobs): %.1f messages/s\n", kJobSize, engine);
        bench::wipe_destination(peers.cyrus);
        const double bare = b.bare_rate();
        std::printf("bare loop: %.1f messages/s\n", bare);
        std::printf("ratio engine/bare: %.3f\n", engine / bare);
        std::filesystem::remove_all(dir);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer bench: %s\n", e.what());
        return 1;
    }
}
