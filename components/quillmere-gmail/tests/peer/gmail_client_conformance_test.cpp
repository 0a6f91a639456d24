/*
 * Starts a GoogleFixture server, lets a Node script call it through the Gmail client and compares
 * what the script prints. Server, trust setting, spawn, wait and reading the log follow in that
 * order, each step needing the one before. The expected lines are tab-separated results, among
 * them a 404 that the client has to report as an error.
 */
#include <gtest/gtest.h>

#include "google_fixture.hpp"

// The fixture held to Google's own Gmail client: it reads every answer the provider's requests
// get, and the service's error document.
namespace quillmere::gmail {
namespace {

namespace fs = std::filesystem;
using net::testing::ScopedEnv;
using testing::GoogleFixture;

TEST(GmailClientConformance, ClientReadsTheProvidersRequestsAndAnError) {
    const fs::path modules = QUILLMERE_GMAIL_PEER_MODULES;
    if (!fs::exists(modules / "@googleapis/gmail/package.json"))
        GTEST_SKIP() << "the Gmail client's npm package is not installed in the build tree";
    GoogleFixture server;
    net::testing::TempDir dir;
    const fs::path out = dir.path() / "probe.log";
    ScopedEnv trust("NODE_EXTRA_CA_CERTS", server.ca().ca_file.string());
    const pid_t pid = net::testing::spawn_process(
        {QUILLMERE_GMAIL_PEER_NODE,
         std::string(QUILLMERE_GMAIL_PEER_DIR) + "/gmail_client_probe.mjs", modules.string(),
         server.origin()},
        out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string output = net::testing::read_file(out);
    // The log is attached to the failure, as it is all that the child leaves behind.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // Each line is searched for anywhere in the log, so their order is not checked.
    for (const std::string line : {"labels\t9\n", "label\tWork\t1\n", "list\t2\t18c1,18c2,18c3\n",
                                   "raw\t150\t1765792800000\n", "metadata\tINBOX,Label_12\tProbe\n",
                                   "profile\treader@example.net\t3\n", "missing\t404\tnotFound\n",
                                   "history\t18c2,new\n", "drafts\t1\tSENT\tSENT\tnone\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
    EXPECT_TRUE(output.ends_with("ok\n")) << output;
}

}  // namespace
}  // namespace quillmere::gmail
