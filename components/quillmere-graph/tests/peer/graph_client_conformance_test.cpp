#include <gtest/gtest.h>

#include "graph_fixture.hpp"

// The fixture held to Microsoft's own Graph client: it reads every answer the provider's
// requests get (the seed mailbox's folders and messages paged by its PageIterator, a message's
// $value), the error documents and the throttling answers it waits out, and the writes and
// calendar reads of a full-access provider.
namespace quillmere::graph {
namespace {

namespace fs = std::filesystem;
using net::testing::ScopedEnv;
using testing::GraphFixture;

TEST(GraphClientConformance, ClientReadsTheProvidersRequestsAndTheServiceErrors) {
    const fs::path modules = QUILLMERE_GRAPH_PEER_MODULES;
    if (!fs::exists(modules / "@microsoft/microsoft-graph-client/package.json"))
        GTEST_SKIP() << "the Graph client's npm package is not installed in the build tree";
    GraphFixture server;
    const fs::path out = server.dir() / "probe.log";
    ScopedEnv trust("NODE_EXTRA_CA_CERTS", server.ca().ca_file.string());
    const pid_t pid = net::testing::spawn_process(
        {QUILLMERE_GRAPH_PEER_NODE,
         std::string(QUILLMERE_GRAPH_PEER_DIR) + "/graph_client_probe.mjs", modules.string(),
         server.origin(), std::string(QUILLMERE_GRAPH_FIXTURE_DIR) + "/mailbox"},
        out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string output = net::testing::read_file(out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    for (const std::string line :
         {"me\t6d1f0c2a-3b4e-4f50-8a61-7c2d3e4f5a6b\tbob@contoso.example\n",
          "mailFolders\tAAMkAGI2-inbox_=,AAMkAGI2-sent_=\n",
          "refused\t401\tInvalidAuthenticationToken\n", "missing\t404\tErrorItemNotFound\n",
          "retried\t429\t2\n", "retried\t503\t2\n",
          "folders\tInbox,Sent Items,Drafts,Deleted Items,Junk Email,Projecten,Reizen \u2014 "
          "\u65e5\u672c\n",
          "childFolders\t\u00c4rger & Co\n", "messages\t8\t8\n", "waited\t429\n",
          "mailWrites\tAAMkAGI2-deleted_=\tAAMkAGI2-sent_=\n", "calendarWrites\t3\tE-1\tE-2\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
    EXPECT_TRUE(output.ends_with("ok\n")) << output;
}

}  // namespace
}  // namespace quillmere::graph
