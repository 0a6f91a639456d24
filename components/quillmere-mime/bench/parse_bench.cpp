// parse_message over a generated set of 10,000 messages, beside a bare GMime parse of the same
// bytes: the difference is the cost of our layer (part list, body selection, summary fields).
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <random>
#include <string>
#include <vector>

#include "quillmere/mime/message.hpp"

namespace {

using quillmere::contracts::identity::LocalId;
using quillmere::contracts::identity::RemoteRef;

// The fixed seed makes each run parse the same bytes, so timings from different builds can be
// compared. Body lengths run from 200 to 4199 characters.
std::vector<std::string> make_messages() {
    std::mt19937 rng(42);
    std::vector<std::string> out;
    out.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        std::string body(200 + rng() % 4000, 'x');
        // Puts line feeds at 70, 142, 214 and so on, so the body reads as lines of at most 71
        // characters.
        for (std::size_t j = 70; j < body.size(); j += 72)
            body[j] = '\n';
        // The encoded-word name and the Team group in To make the layer do header decoding and
        // group flattening, work the bare parse is not asked for.
        std::string m = "From: =?UTF-8?Q?J=C3=BCrgen?= <j" + std::to_string(i) +
                        "@example.test>\r\nTo: a@example.test, Team: b@example.test;\r\n"
                        "Subject: Message " +
                        std::to_string(i) +
                        "\r\nDate: Tue, 01 Jul 2025 10:00:00 +0200\r\nMessage-ID: <m" +
                        std::to_string(i) + "@example.test>\r\nMIME-Version: 1.0\r\n";
        // Indexes divisible by three, 3334 of the 10,000, are a single text part; the other 6666
        // are multiparts that carry the body twice.
        if (i % 3 == 0) {
            m += "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
        } else {
            // In part numbering this gives mixed 0, alternative 1, plain 2, HTML 3 and the PDF 4.
            m += "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                 "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\n"
                 "Content-Type: text/plain\r\n\r\n" +
                 body + "\r\n--a\r\nContent-Type: text/html\r\n\r\n<p>" + body +
                 "</p>\r\n--a--\r\n--b\r\nContent-Type: application/pdf; name=a.pdf\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcfsj6IK\r\n--b--\r\n";
        }
        out.push_back(std::move(m));
    }
    return out;
}

// Built on the first call and shared, so both benchmarks read identical input.
const std::vector<std::string>& messages() {
    static const std::vector<std::string> set = make_messages();
    return set;
}

std::int64_t total_bytes() {
    std::int64_t n = 0;
    for (const auto& m : messages())
        n += static_cast<std::int64_t>(m.size());
    return n;
}

void BM_ParseMessage(benchmark::State& state) {
    const RemoteRef folder{LocalId::from_row_id(1).value(), "INBOX"};
    for (auto _ : state) {
        for (const auto& m : messages()) {
            auto s = quillmere::mime::parse_message(
                {reinterpret_cast<const std::uint8_t*>(m.data()), m.size()}, folder, {});
            benchmark::DoNotOptimize(s);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes());
}

void BM_BareGmimeParse(benchmark::State& state) {
    // This loop goes to GMime directly, so the library has to be initialised here before its first
    // use.
    g_mime_init();
    for (auto _ : state) {
        for (const auto& m : messages()) {
            // The memory stream takes its own copy of the bytes, so that copy is part of the
            // measured baseline.
            GMimeStream* stream = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
            GMimeParser* parser = g_mime_parser_new_with_stream(stream);
            GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
            benchmark::DoNotOptimize(message);
            if (message)
                g_object_unref(message);
            g_object_unref(parser);
            g_object_unref(stream);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes());
}

}  // namespace

BENCHMARK(BM_ParseMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareGmimeParse)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
