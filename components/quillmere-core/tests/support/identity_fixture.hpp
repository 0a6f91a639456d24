/*
 * Runs a Python identity server on the loopback address as a child process and writes the shell
 * scripts that a core launches as its browser. The constructor waits for the server's port file,
 * so origin() is complete as soon as the object exists. Each opener is told the path of an answer
 * file, which a test can wait for with wait_for_answer.
 */
#pragma once

// The identity fixture (identity_fixture.py) with its own CA, and the openers that play the
// user's browser against it: the browser stand-in, or headless Chromium.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "fixture_support.hpp"

namespace quillmere::core::testing {

namespace fs = std::filesystem;
namespace nt = net::testing;

// Encodes byte by byte in the form style, where a space becomes a plus sign: "a b/c" gives
// "a+b%2Fc", and a two-byte UTF-8 character gives two escapes. The loop variable is unsigned
// because isalnum is undefined for negative values.
inline std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

class IdentityFixture {
  public:
    IdentityFixture() : ca_(nt::make_test_ca(dir_.path(), "identity")) {
        const fs::path port = dir_.path() / "port";
        const fs::path log = dir_.path() / "fixture.log";
        // -I keeps Python from using environment variables and user packages, and -B keeps it from
        // writing bytecode files beside the script.
        child_ = nt::Child({"/usr/bin/python3", "-I", "-B",
                            std::string(QUILLMERE_CORE_FIXTURE_DIR) + "/identity_fixture.py",
                            "--cert", ca_.server_cert.string(), "--key", ca_.server_key.string(),
                            "--port-file", port.string()},
                           log);
        origin_ = "https://127.0.0.1:" + nt::wait_for_file(port, child_, log);
        // A newline at the end of the port file would otherwise land between the port and the path
        // of each address built from the origin.
        while (!origin_.empty() && origin_.back() == '\n')
            origin_.pop_back();
    }
    const std::string& origin() const { return origin_; }
    const nt::TestCa& ca() const { return ca_; }
    const fs::path& dir() const { return dir_.path(); }

    // An opener that is the stand-in with the user's choice made in advance.
    std::string opener(std::string_view choice, const fs::path& answer) const {
        const fs::path script = dir_.path() / (std::string(choice) + "-opener");
        std::ofstream(script) << "#!/bin/sh\nexec /usr/bin/python3 -I -B "
                              << QUILLMERE_CORE_FIXTURE_DIR << "/browser_standin.py --ca '"
                              << ca_.ca_file.string() << "' --choice " << choice
                              << " --answer-file '" << answer.string() << "' \"$@\"\n";
        ::chmod(script.c_str(), 0700);
        return script.string();
    }

    // An opener that starts headless Chromium in the background and returns at once.
    std::string chromium_opener(std::string_view choice, const fs::path& answer,
                                const std::string& modules) const {
        const fs::path script = dir_.path() / (std::string(choice) + "-chromium-opener");
        // With its input and output redirected, the background process does not hold the caller's
        // streams open. The status is 0 whatever the browser does; its messages go to the answer
        // path with ".log" added.
        std::ofstream(script) << "#!/bin/sh\n'" << QUILLMERE_NODE_PATH << "' "
                              << QUILLMERE_CORE_FIXTURE_DIR << "/chromium_opener.mjs '" << modules
                              << "' " << choice << " '" << answer.string() << "' \"$1\" >'"
                              << answer.string() << ".log' 2>&1 </dev/null &\nexit 0\n";
        ::chmod(script.c_str(), 0700);
        return script.string();
    }

  private:
    // The order matters: the CA is written into this directory, and on destruction the child goes
    // before the files it was started with.
    nt::TempDir dir_;
    nt::TestCa ca_;
    nt::Child child_;
    std::string origin_;
};

inline std::string wait_for_answer(const fs::path& file) {
    // Checks every 10 ms up to 6000 times, about a minute, and then reads the file whether or not
    // it has appeared.
    for (int i = 0; i < 6000 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return nt::read_file(file);
}

}  // namespace quillmere::core::testing
