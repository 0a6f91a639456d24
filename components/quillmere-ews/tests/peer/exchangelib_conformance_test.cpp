/*
 * Runs Python scripts built on exchangelib against the fixture server and checks what they print,
 * line by line. Each test resets the server, points the child process at the fixture's certificate
 * authority, waits for the script and then reads its log. The first test also sends a request
 * through this project's own transport, so both clients are held to the same mailbox. The server's
 * request log shows which operations arrived.
 */
#include <gtest/gtest.h>

#include "ews_fixture.hpp"
#include "quillmere/ews/send_operation.hpp"

// The fixture held to the service's own client library: Debian's exchangelib reads the mailbox
// through it under each sign-in, and so does this transport.
namespace quillmere::ews {
namespace {

namespace fs = std::filesystem;
using net::testing::ScopedEnv;
using testing::EwsFixtureServer;

struct ProbeRun {
    // Stays -1 for a probe that did not exit by itself, for example one ended by a signal, so it
    // cannot pass for success.
    int status = -1;
    std::string output;
};

ProbeRun run_probe(const EwsFixtureServer& server, const std::string& scheme,
                   const std::string& password) {
    const fs::path out = server.dir() / ("probe-" + scheme + ".log");
    // Runs with the same scheme share one log name. Without the removal, the refused run could be
    // judged on output left by the successful one.
    fs::remove(out);
    // Python's requests library takes its trusted certificates from this variable. It has to be
    // set before the spawn to be in the environment the child starts with.
    ScopedEnv trust("REQUESTS_CA_BUNDLE", server.ca().ca_file.string());
    const pid_t pid = net::testing::spawn_process(
        {"/usr/bin/python3", std::string(QUILLMERE_EWS_PEER_DIR) + "/exchangelib_probe.py",
         server.url(), EwsFixtureServer::kUser, password, scheme},
        out);
    // Waiting comes before reading, so the log holds everything the script wrote.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, net::testing::read_file(out)};
}

bool exchangelib_installed() {
    // Looks only at the system package path; a copy installed elsewhere, such as in a virtual
    // environment, leaves the tests skipped.
    return fs::exists("/usr/lib/python3/dist-packages/exchangelib/__init__.py");
}

class ExchangelibConformance : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so a machine without the library
        // reports skipped tests rather than failures.
        if (!exchangelib_installed())
            GTEST_SKIP() << "python3-exchangelib is not installed";
    }
    runtime::Runtime runtime_;
};

TEST_F(ExchangelibConformance, LibraryReadsTheMailboxUnderEachSignIn) {
    EwsFixtureServer server;
    // For the transport in this process; the Python child gets its own variable in run_probe.
    ScopedEnv trust("SSL_CERT_FILE", server.ca().ca_file.string());
    for (const std::string scheme : {"basic", "ntlm"}) {
        SCOPED_TRACE(scheme);
        server.reset(runtime_, R"({"auth": ")" + scheme + R"("})");
        const auto run = run_probe(server, scheme, EwsFixtureServer::kPassword);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("Quarterly figures\t"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Lunch\t"), std::string::npos) << run.output;
        // The closing "ok" shows that the script reached its end, beyond the single lines found
        // above.
        EXPECT_TRUE(run.output.ends_with("ok\n")) << run.output;
        const auto log = server.log(runtime_);
        std::vector<std::string> operations;
        // Keeps only requests logged with one of these sign-in labels, so an operation seen only
        // in other exchanges does not satisfy the checks below.
        for (const auto& r : log)
            if (r.auth == "basic" || r.auth == "ntlm" || r.auth == "ntlm-connection")
                operations.push_back(r.operation);
        EXPECT_NE(std::find(operations.begin(), operations.end(), "FindItem"), operations.end());
        EXPECT_NE(std::find(operations.begin(), operations.end(), "GetItem"), operations.end());

        // The counterpart to the run above: if the fixture accepted any password, the successful
        // sign-in would prove nothing.
        const auto refused = run_probe(server, scheme, "not-the-password");
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.output.find("UnauthorizedError"), std::string::npos) << refused.output;

        // The same answers through this transport and reader.
        auto transport = transport::new_client(server.url(), EwsFixtureServer::kUser,
                                               EwsFixtureServer::kPassword);
        ASSERT_TRUE(transport.has_value());
        const std::string body =
            "<m:GetFolder><m:FolderShape><t:BaseShape>Default</t:BaseShape></m:FolderShape>"
            "<m:FolderIds><t:DistinguishedFolderId Id=\"inbox\"/></m:FolderIds></m:GetFolder>";
        auto message = runtime_.block_on(provider::send_operation(*transport, "GetFolder", body));
        ASSERT_TRUE(message.has_value()) << message.error().message();
        const auto* folders = xml::find_child(*message, "Folders");
        ASSERT_NE(folders, nullptr);
        // These pointers refer into *message, which therefore has to stay alive until the last
        // check.
        std::vector<const xml::SoapElement*> names;
        xml::collect_elements(*folders, "DisplayName", names);
        // An ASSERT, because names[0] below would be out of bounds on an empty list.
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0]->text, "Inbox");
    }
}

TEST_F(ExchangelibConformance, LibraryReadsTreePagesMimeSyncAndItemErrors) {
    EwsFixtureServer server;
    ScopedEnv trust("SSL_CERT_FILE", server.ca().ca_file.string());
    server.reset(runtime_, R"({"auth": "basic"})");
    const fs::path out = server.dir() / "mailbox.log";
    // Set here because this test spawns its script directly instead of through run_probe.
    ScopedEnv bundle("REQUESTS_CA_BUNDLE", server.ca().ca_file.string());
    const pid_t pid = net::testing::spawn_process(
        {"/usr/bin/python3", std::string(QUILLMERE_EWS_PEER_DIR) + "/exchangelib_mailbox.py",
         server.url(), EwsFixtureServer::kUser, EwsFixtureServer::kPassword},
        out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string output = net::testing::read_file(out);
    // Stops at a failed script and prints its output, which is more use than a list of lines not
    // found.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(
        output.find("folders\tBirthdays,Calendar,Contacts,Deleted Items,Drafts,Inbox,"
                    "Junk Email,Outbox,Projects,Search root,Sent Items,Tasks,Team calendar\n"),
        std::string::npos)
        << output;
    EXPECT_NE(output.find("listing\tLunch,Quarterly figures\n"), std::string::npos) << output;
    EXPECT_NE(output.find("mime\t"), std::string::npos) << output;
    EXPECT_NE(output.find("Subject: Quarterly figures"), std::string::npos) << output;
    EXPECT_NE(output.find("sync\tcreate:AAMkAGI1-msg-1,create:AAMkAGI1-msg-2\tstate\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("hierarchy\t14\tstate\n"), std::string::npos) << output;
    // One fetch yields an error and an item side by side: the missing item is reported in its
    // place and does not spoil the other.
    EXPECT_NE(output.find("fetch\tErrorItemNotFound,Lunch\n"), std::string::npos) << output;
    EXPECT_TRUE(output.ends_with("ok\n")) << output;
    // The listing came in pages of one.
    std::size_t find_items = 0;
    for (const auto& r : server.log(runtime_))
        if (r.operation == "FindItem")
            ++find_items;
    // Two items in pages of one need at least two requests. The check is a lower bound, so
    // additional FindItem calls do not break it.
    EXPECT_GE(find_items, 2u);
}

// What this system's contact writer sends (the CreateItem its unit test records) and the
// seeded contact with every field read through the library: each field in its own Exchange
// field, every phone under its own key; and the seeded task's recurrence.
TEST_F(ExchangelibConformance, LibraryReadsContactFieldsAndTaskRecurrence) {
    EwsFixtureServer server;
    ScopedEnv trust("SSL_CERT_FILE", server.ca().ca_file.string());
    // The seed file supplies the contact and the task that the "seeded" and "task" lines below
    // describe.
    server.reset(runtime_, R"({"auth": "basic", "seed": "pim.json"})");
    const fs::path out = server.dir() / "pim.log";
    ScopedEnv bundle("REQUESTS_CA_BUNDLE", server.ca().ca_file.string());
    // The last argument is the recorded request, so the "written" lines depend on that file and
    // the "seeded" ones on the server's data.
    const pid_t pid = net::testing::spawn_process(
        {"/usr/bin/python3", std::string(QUILLMERE_EWS_PEER_DIR) + "/exchangelib_pim.py",
         server.url(), EwsFixtureServer::kUser, EwsFixtureServer::kPassword,
         std::string(QUILLMERE_EWS_FIXTURE_DIR) + "/requests/create-contact-every-field.xml"},
        out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string output = net::testing::read_file(out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // Each line is searched for on its own, so their order in the output is free, while the
    // trailing newline keeps a longer value from matching. Every phone has a different number, so
    // two swapped keys would show. The written contact has nine phones and the seeded one eleven,
    // with HomePhone and Isdn added. The leap-day birthday would expose a date shifted by a day.
    for (const std::string line :
         {"written\tname\tErin|Quinn|de Vries|Jr.|Dr.\n", "written\tnickname\tRee\n",
          "written\tbirthday\t1984-02-29\n", "written\thomepage\thttps://freight.example/erin\n",
          "written\tphones\tBusinessPhone=+31 10 100,BusinessFax=+31 10 101,HomeFax=+31 10 103,"
          "MobilePhone=+31 6 104,Pager=+31 6 105,CarPhone=+31 6 106,AssistantPhone=+31 10 107,"
          "OtherTelephone=+31 10 108,OtherFax=+31 10 109\n",
          "written\temails\terin@example.test\n", "seeded\tname\tErin|Quinn|de Vries|Jr.|Dr.\n",
          "seeded\tbirthday\t1984-02-29\n",
          "seeded\tphones\tBusinessPhone=+31 10 100,BusinessFax=+31 10 101,HomePhone=+31 10 102,"
          "HomeFax=+31 10 103,MobilePhone=+31 6 104,Pager=+31 6 105,CarPhone=+31 6 106,"
          "AssistantPhone=+31 10 107,OtherTelephone=+31 10 108,OtherFax=+31 10 109,"
          "Isdn=+31 10 110\n",
          "task\trecurrence\tWeeklyPattern\t1\t1,4\t10\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
    EXPECT_TRUE(output.ends_with("ok\n")) << output;
}

}  // namespace
}  // namespace quillmere::ews
