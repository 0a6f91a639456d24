/*
 * Runs a Node script in a child process against a GoogleFixture server and checks the text it
 * prints. The server and the certificate setting must exist before the spawn, and the log is read
 * only after the wait, when it is complete. Each expected line is one tab-separated answer, and
 * the closing "ok" shows that the script reached its end.
 */
#include <gtest/gtest.h>

#include "google_fixture.hpp"

// The fixture's Calendar part held to Google's own Calendar client: the calendar list, a paged
// event listing with instances and the calendar's zone, one import and a stale etag.
namespace quillmere::gmail {
namespace calendar_conformance {

namespace fs = std::filesystem;
using net::testing::ScopedEnv;
using testing::GoogleFixture;

TEST(CalendarClientConformance, ClientReadsListingsAndAnImport) {
    const fs::path modules = QUILLMERE_GMAIL_PEER_MODULES;
    if (!fs::exists(modules / "@googleapis/calendar/package.json"))
        GTEST_SKIP() << "the Calendar client's npm package is not installed in the build tree";
    GoogleFixture server;
    net::testing::TempDir dir;
    const fs::path out = dir.path() / "probe.log";
    // Set before the spawn, because Node reads this variable once, at its start.
    ScopedEnv trust("NODE_EXTRA_CA_CERTS", server.ca().ca_file.string());
    const pid_t pid = net::testing::spawn_process(
        {QUILLMERE_GMAIL_PEER_NODE,
         std::string(QUILLMERE_GMAIL_PEER_DIR) + "/calendar_client_probe.mjs", modules.string(),
         server.origin()},
        out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string output = net::testing::read_file(out);
    // WEXITSTATUS has a meaning only when WIFEXITED holds, so a child ended by a signal fails here
    // too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    for (const std::string line :
         {"calendars\treader@example.net=owner,team@group.calendar.google.com=reader,"
          "hidden@group.calendar.google.com=writer,busy@group.calendar.google.com=freeBusyReader\n",
          "events\t3\t10\tEurope/Amsterdam\tconfirmed:2024-01-15T09:00:00+01:00,"
          "cancelled:2024-01-22T09:00:00+01:00\n",
          "import\tprobe@google.test\t1\ttrue\n", "stale\t412\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
    EXPECT_TRUE(output.ends_with("ok\n")) << output;
}

}  // namespace calendar_conformance
}  // namespace quillmere::gmail
