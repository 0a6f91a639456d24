/*
 * Lets one Node script use the People and Tasks clients against a GoogleFixture server and checks
 * its printed answers. The server must be up and its certificate authority exported before the
 * child starts, and the log is read after the child has ended. Both packages have to be installed,
 * or the test is skipped.
 */
#include <gtest/gtest.h>

#include "google_fixture.hpp"

// The fixture's People and Tasks held to Google's own clients.
namespace quillmere::gmail {
namespace {

namespace fs = std::filesystem;
using net::testing::ScopedEnv;
using testing::GoogleFixture;

TEST(GooglePimClientConformance, ClientsReadContactsAndTasks) {
    const fs::path modules = QUILLMERE_GMAIL_PEER_MODULES;
    if (!fs::exists(modules / "@googleapis/people/package.json") ||
        !fs::exists(modules / "@googleapis/tasks/package.json"))
        GTEST_SKIP() << "the People and Tasks clients are not installed in the build tree";
    GoogleFixture server;
    net::testing::TempDir dir;
    const fs::path out = dir.path() / "probe.log";
    ScopedEnv trust("NODE_EXTRA_CA_CERTS", server.ca().ca_file.string());
    const pid_t pid = net::testing::spawn_process(
        {QUILLMERE_GMAIL_PEER_NODE,
         std::string(QUILLMERE_GMAIL_PEER_DIR) + "/google_pim_client_probe.mjs", modules.string(),
         server.origin()},
        out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string output = net::testing::read_file(out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    for (const std::string line :
         {"connections\tpeople/c1,people/c2\t2\n", "next\tpeople/c3\tnone\n",
          "fields required\t400\tINVALID_ARGUMENT\n", "tasklists\tL1:My Tasks\n",
          "tasks\tt1,t2\tt1\n", "inserted\tNew\t2027-01-15T00:00:00.000Z\tetag\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
    // The rest of the new contact's id is not fixed, so the line is checked by its beginning here
    // and by its end, with name and "u-1", below.
    EXPECT_NE(output.find("created\tpeople/c"), std::string::npos) << output;
    EXPECT_NE(output.find("\tBo Berg\tu-1\n"), std::string::npos) << output;
    EXPECT_TRUE(output.ends_with("ok\n")) << output;
}

}  // namespace
}  // namespace quillmere::gmail
