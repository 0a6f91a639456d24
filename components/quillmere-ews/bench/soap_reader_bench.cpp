// Throughput of the strict SOAP reader beside a bare pugixml parse of the same bytes: a GetItem
// answer of about 100 MiB (one message whose MIME content is base64) and a FindItem page of 512
// items. The "peak_rss_mib" counter is the process's peak resident size after the run; run one
// benchmark per process (--benchmark_filter) to read it for that benchmark alone.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <pugixml.hpp>
#include <string>

#include "quillmere/ews/xml.hpp"

namespace {

using namespace quillmere;

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header>"
    "<h:ServerVersionInfo xmlns:h=\"http://schemas.microsoft.com/exchange/services/2006/types\" "
    "MajorVersion=\"15\" MinorVersion=\"1\"/></s:Header><s:Body>";
constexpr std::string_view kTail = "</s:Body></s:Envelope>";

std::string large_get_item() {
    std::string out(kHead);
    out +=
        "<m:GetItemResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/"
        "messages\" xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">"
        "<m:ResponseMessages><m:GetItemResponseMessage ResponseClass=\"Success\">"
        "<m:ResponseCode>NoError</m:ResponseCode><m:Items><t:Message>"
        "<t:MimeContent CharacterSet=\"UTF-8\">";
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t lines = 100u * 1024 * 1024 / 78;
    out.reserve(lines * 78 + 4096);
    std::uint32_t state = 12345;
    for (std::size_t l = 0; l < lines; ++l) {
        for (int i = 0; i < 76; ++i) {
            state = state * 1103515245u + 12345u;
            out += kAlphabet[(state >> 16) & 63];
        }
        out += "\r\n";
    }
    out +=
        "</t:MimeContent><t:ItemId Id=\"AAMkAGI1-big\" ChangeKey=\"CQAAABYA\"/>"
        "<t:Subject>Large</t:Subject></t:Message></m:Items></m:GetItemResponseMessage>"
        "</m:ResponseMessages></m:GetItemResponse>";
    out += kTail;
    return out;
}

std::string find_item_page() {
    std::string out(kHead);
    out +=
        "<m:FindItemResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/"
        "messages\" xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">"
        "<m:ResponseMessages><m:FindItemResponseMessage ResponseClass=\"Success\">"
        "<m:ResponseCode>NoError</m:ResponseCode><m:RootFolder IndexedPagingOffset=\"512\" "
        "TotalItemsInView=\"2048\" IncludesLastItemInRange=\"false\"><t:Items>";
    for (int i = 0; i < 512; ++i) {
        const std::string n = std::to_string(i);
        out +=
            "<t:Message><t:ItemId Id=\"AAMkAGI1ZjQ5LTk0YmEtNDg2Zi04ZTk4LTNiZDc1ZmYwNDg1ZgBGAAAA"
            "AAB" +
            n + "\" ChangeKey=\"CQAAABYAAAB" + n + "\"/><t:Subject>Meeting notes &amp; figures " +
            n +
            "</t:Subject><t:DateTimeReceived>2025-03-31T14:30:00Z</t:DateTimeReceived>"
            "<t:Size>48213</t:Size><t:IsRead>true</t:IsRead><t:From><t:Mailbox><t:Name>Ann "
            "Example</t:Name><t:EmailAddress>ann@example.test</t:EmailAddress></t:Mailbox>"
            "</t:From><t:HasAttachments>false</t:HasAttachments></t:Message>";
    }
    out +=
        "</t:Items></m:RootFolder></m:FindItemResponseMessage></m:ResponseMessages>"
        "</m:FindItemResponse>";
    out += kTail;
    return out;
}

const std::string& answer(int which) {
    static const std::string big = large_get_item();
    static const std::string page = find_item_page();
    return which == 0 ? big : page;
}

void report(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["input_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_SoapReader(benchmark::State& state) {
    const std::string& body = answer(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto root = ews::xml::parse_soap_response(body);
        if (!root)
            state.SkipWithError(root.error().message().c_str());
        benchmark::DoNotOptimize(root);
    }
    report(state, body.size());
}

void BM_BarePugixml(benchmark::State& state) {
    const std::string& body = answer(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pugi::xml_document doc;
        const auto parsed = doc.load_buffer(body.data(), body.size());
        if (!parsed)
            state.SkipWithError(parsed.description());
        benchmark::DoNotOptimize(doc);
    }
    report(state, body.size());
}

// 0: the large GetItem answer, 1: the FindItem page.
BENCHMARK(BM_SoapReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePugixml)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
