// The destination half of the benchmarks' bare loops: JMAP spoken directly over one kept-alive
// libcurl handle, none of the program's own JMAP code. Per message the steps the engine takes:
// upload, Email/import with folder, keywords and received time, then the read-back (Email/get
// and the download, hashed as it arrives) compared by size, SHA-256 and keywords. copy_batch
// does it as a batching loop would: the uploads, then one Email/import of up to kBatch messages
// and one Email/get of their records, then one download per message.
#pragma once

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/support/sha256.hpp"

namespace bench {

// Opens a JMAP session, copies messages into a folder of it and checks each copy against the bytes
// that were sent. The constructor fetches the session document, which yields the account id and
// the URLs for all later requests. copy and copy_batch upload, import and read back, and both end
// in verify, which downloads the stored blob and hashes it on arrival. Each request goes through
// perform, which drives the one shared libcurl handle and counts what it sends, so an object
// serves one request at a time. Failures surface as exceptions, and messages already imported by
// then stay on the server.
struct BareJmapLogin {
    std::string session_url;
    std::string user;
    std::string password;
    std::string ca_file;
};

class BareJmap {
  public:
    using Json = quillmere::contracts::json::Value;

    // The members are initialised before the body runs, so get can already use the handle, the
    // login and the request counter here. The session request is therefore counted by requests()
    // too.
    explicit BareJmap(BareJmapLogin login) : login_(std::move(login)), curl_(curl_easy_init()) {
        auto doc = parse(get(login_.session_url));
        account_ = doc.at("primaryAccounts").at("urn:ietf:params:jmap:mail").get<std::string>();
        const std::string base = origin(login_.session_url);
        api_ = absolute(base, doc.at("apiUrl").get<std::string>());
        upload_ = absolute(base, doc.at("uploadUrl").get<std::string>());
        replace(upload_, "{accountId}", account_);
        download_ = absolute(base, doc.at("downloadUrl").get<std::string>());
        replace(download_, "{accountId}", account_);
        // Name and type are the same for every message, so they are filled in once. {blobId} stays
        // in the template for verify to fill per copy.
        replace(download_, "{name}", "message.eml");
        replace(download_, "{type}", "message/rfc822");
    }
    ~BareJmap() { curl_easy_cleanup(curl_); }
    BareJmap(const BareJmap&) = delete;
    BareJmap& operator=(const BareJmap&) = delete;

    std::string inbox() {
        auto boxes =
            call(fmt::format(R"(["Mailbox/get",{{"accountId":"{}","ids":null}},"b"])", account_));
        // The Inbox is found by its role and not by its name, which a server may translate. The
        // contains test comes first because a mailbox may come without a role.
        for (const auto& b : boxes.at("list"))
            if (b.contains("role") && b.at("role") == "inbox")
                return b.at("id").get<std::string>();
        throw std::runtime_error("the destination has no Inbox");
    }

    // The id of the top-level folder `name`, made when it is not there.
    std::string folder(const std::string& name) {
        auto boxes =
            call(fmt::format(R"(["Mailbox/get",{{"accountId":"{}","ids":null}},"b"])", account_));
        // A folder of the same name deeper in the tree does not match, because the parent must be
        // null as well.
        for (const auto& b : boxes.at("list"))
            if (b.at("name").get<std::string>() == name && b.at("parentId").is_null())
                return b.at("id").get<std::string>();
        // The name goes into the JSON text unescaped, so it must hold no quote, backslash or
        // control character. The creation id "f" chosen here is the key under which the answer
        // gives the new folder's id.
        auto made = call(fmt::format(
            R"(["Mailbox/set",{{"accountId":"{}","create":{{"f":{{"name":"{}","parentId":null}}}}}},"m"])",
            account_, name));
        return made.at("created").at("f").at("id").get<std::string>();
    }

    // One message copied into `folder` and verified; throws when any step fails or the copy
    // differs. `keywords` are JMAP keywords, `received_at` a UTC date-time.
    void copy(const std::string& folder, std::string_view raw,
              const std::set<std::string>& keywords, const std::string& received_at) {
        // The upload stores the bytes as a blob and returns its id. The import below then refers
        // to that id, so the upload has to be finished first.
        auto blob = parse(post(upload_, raw, "message/rfc822"));
        // JMAP writes a set as an object whose values are true, so {"$seen", "work"} becomes
        // {"$seen": true, "work": true}. mailboxIds below has the same form.
        Json keys = Json::object();
        for (const auto& k : keywords)
            keys[k] = true;
        Json email = Json::object();
        email["blobId"] = blob.at("blobId");
        email["mailboxIds"] = Json::object({{folder, true}});
        email["keywords"] = keys;
        email["receivedAt"] = received_at;
        Json args = Json::object();
        args["accountId"] = account_;
        args["emails"] = Json::object({{"m", email}});
        // The arguments are built as a value and then dumped, which escapes keywords and ids, and
        // call puts the text into its request envelope. "m" is the creation id by which the next
        // line finds the new message.
        auto imported = call(Json::array({"Email/import", args, "i"}).dump());
        const std::string id = imported.at("created").at("m").at("id").get<std::string>();

        auto got = call(fmt::format(
            R"(["Email/get",{{"accountId":"{}","ids":["{}"],"properties":["blobId","size","mailboxIds","keywords","receivedAt"]}},"g"])",
            account_, id));
        verify(folder, raw, keywords, got.at("list").at(0));
    }

    // Messages imported together at most by copy_batch.
    static constexpr std::size_t kBatch = 50;

    // The bytes are owned here, unlike the view that copy takes, since a batch outlives the
    // buffers its messages were read from.
    struct Message {
        std::string raw;
        std::set<std::string> keywords;
        std::string received_at;
    };

    // Up to kBatch messages copied into `folder` and verified, with one upload and one download
    // per message, one request for all the imports and one for their records (Cyrus resolves no
    // reference to an Email/import's answer, so the ids are sent).
    void copy_batch(const std::string& folder, const std::vector<Message>& messages) {
        // An empty batch is an error and not a no-op, so a caller that flushes a remainder has to
        // test for it first.
        if (messages.empty() || messages.size() > kBatch)
            throw std::runtime_error("a batch holds 1 to 50 messages");
        Json emails = Json::object();
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // All uploads are done before the single import, so a failed upload ends the batch
            // with none of its messages imported.
            auto blob = parse(post(upload_, messages[i].raw, "message/rfc822"));
            Json keys = Json::object();
            for (const auto& k : messages[i].keywords)
                keys[k] = true;
            Json email = Json::object();
            email["blobId"] = blob.at("blobId");
            email["mailboxIds"] = Json::object({{folder, true}});
            email["keywords"] = keys;
            email["receivedAt"] = messages[i].received_at;
            // The index becomes the creation id, "m0" to "m49" for a full batch, and ties each
            // entry of the answer back to its message whatever order the server writes them in.
            emails[fmt::format("m{}", i)] = std::move(email);
        }
        Json args = Json::object();
        args["accountId"] = account_;
        args["emails"] = std::move(emails);
        auto imported = calls(Json::array({Json::array({"Email/import", args, "i"})}));
        const auto& created = imported.at(0).at("created");
        std::vector<std::string> ids;
        Json wanted = Json::array();
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // A message without an entry in created makes this lookup throw, so ids[i] belongs to
            // messages[i] from here on.
            ids.push_back(created.at(fmt::format("m{}", i)).at("id").get<std::string>());
            wanted.push_back(ids.back());
        }
        // This local hides the member function get for the rest of the method.
        Json get = Json::object();
        get["accountId"] = account_;
        get["ids"] = std::move(wanted);
        // "id" is requested here because the records are matched by it below. copy asks for a
        // single record and needs no match.
        get["properties"] =
            Json::array({"id", "blobId", "size", "mailboxIds", "keywords", "receivedAt"});
        auto got = calls(Json::array({Json::array({"Email/get", get, "g"})}));
        const auto& list = got.at(0).at("list");
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const std::string& id = ids[i];
            const Json* copy = nullptr;
            // The records are looked up by id, so their order in the answer does not matter. A
            // full batch costs at most 50 times 50 comparisons.
            for (const auto& e : list)
                if (e.at("id").get<std::string>() == id)
                    copy = &e;
            if (copy == nullptr)
                throw std::runtime_error("the copy's record was not read back");
            verify(folder, messages[i].raw, messages[i].keywords, *copy);
        }
    }

    // HTTP requests sent so far.
    std::uint64_t requests() const { return requests_; }

    void remove_folder(const std::string& id) {
        call(fmt::format(
            R"(["Mailbox/set",{{"accountId":"{}","destroy":["{}"],"onDestroyRemoveEmails":true}},"m"])",
            account_, id));
    }

  private:
    // The copy's bytes downloaded and compared, and its record.
    void verify(const std::string& folder, std::string_view raw,
                const std::set<std::string>& keywords, const Json& copy) {
        // Works on a copy of the template, so {blobId} is still there for the next message.
        std::string url = download_;
        replace(url, "{blobId}", copy.at("blobId").get<std::string>());
        Hashed back = download(url);
        // The downloaded length is compared first, which spares hashing the original when it
        // already differs. The size in the server's record must agree as well.
        if (back.size != raw.size() || back.digest != quillmere::contracts::support::sha256(raw) ||
            copy.at("size").get<std::uint64_t>() != raw.size())
            throw std::runtime_error("the read-back differs from the message");
        // The test goes one way: each keyword sent must be present, and further ones that the
        // server added are accepted.
        for (const auto& k : keywords)
            if (!copy.at("keywords").contains(k))
                throw std::runtime_error("the copy lacks keyword " + k);
        if (!copy.at("mailboxIds").contains(folder))
            throw std::runtime_error("the copy is not in its folder");
    }

    struct Hashed {
        std::size_t size = 0;
        quillmere::contracts::support::Digest digest{};
    };
    // Running state of one download. The unique_ptr frees the digest context also when perform
    // throws halfway.
    struct Hasher {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free};
        std::size_t size = 0;
    };

    static Json parse(const std::string& text) {
        auto value = quillmere::contracts::json::parse_value(text);
        if (!value)
            throw std::runtime_error("unreadable JMAP answer");
        return std::move(*value);
    }
    static void replace(std::string& s, const std::string& what, const std::string& with) {
        // The search starts from the front after each replacement, so the inserted text must not
        // contain the placeholder or the loop would not end.
        for (std::size_t at; (at = s.find(what)) != std::string::npos;)
            s.replace(at, what.size(), with);
    }
    static std::string origin(const std::string& url) {
        // Cuts at the first slash after "://". Without such a slash find returns npos and the
        // whole URL is the origin.
        return url.substr(0, url.find('/', url.find("://") + 3));
    }
    static std::string absolute(const std::string& base, const std::string& url) {
        return url.starts_with("http") ? url : base + url;
    }
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        // libcurl takes a return value other than the number of bytes handed over as a write error
        // and stops the transfer. It calls this once per received piece, hence the append.
        return size * count;
    }
    static std::size_t hash(char* data, std::size_t size, std::size_t count, void* out) {
        auto* h = static_cast<Hasher*>(out);
        EVP_DigestUpdate(h->ctx.get(), data, size * count);
        h->size += size * count;
        return size * count;
    }

    // Sends one request and feeds the answer to sink: a null body makes a GET, any other a POST
    // with type as its content type. The body must stay alive until the call returns, because
    // libcurl does not copy CURLOPT_POSTFIELDS.
    void perform(const std::string& url, const std::string_view* body, const char* type,
                 curl_write_callback sink, void* into) {
        // The reset drops the options of the last request, such as a POST body, but keeps the open
        // connection, so the handle still reuses it.
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl_, CURLOPT_USERNAME, login_.user.c_str());
        curl_easy_setopt(curl_, CURLOPT_PASSWORD, login_.password.c_str());
        curl_easy_setopt(curl_, CURLOPT_CAINFO, login_.ca_file.c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, into);
        curl_slist* headers = nullptr;
        if (body != nullptr) {
            headers = curl_slist_append(headers, fmt::format("Content-Type: {}", type).c_str());
            curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
            // The length is given explicitly because a string_view has no terminating NUL and a
            // message may contain one.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body->size()));
        }
        // Counted before the transfer, so a request that fails is counted too.
        ++requests_;
        const CURLcode rc = curl_easy_perform(curl_);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        // The list must last through the transfer, and it is freed before the check below so that
        // a throw does not leak it.
        curl_slist_free_all(headers);
        // Redirects are not followed, so a 3xx answer is an error like a 4xx. The status is 0 when
        // no answer came.
        if (rc != CURLE_OK || status / 100 != 2)
            throw std::runtime_error(
                fmt::format("{}: curl {} HTTP {}", url, static_cast<int>(rc), status));
    }
    std::string get(const std::string& url) {
        std::string out;
        perform(url, nullptr, nullptr, collect, &out);
        return out;
    }
    std::string post(const std::string& url, std::string_view body, const char* type) {
        std::string out;
        perform(url, &body, type, collect, &out);
        return out;
    }
    Hashed download(const std::string& url) {
        Hasher h;
        // The digest has to be initialised before the first piece arrives and finished after the
        // last. The body itself is not stored, so a large message costs no memory for its copy.
        EVP_DigestInit_ex(h.ctx.get(), EVP_sha256(), nullptr);
        perform(url, nullptr, nullptr, hash, &h);
        Hashed out{h.size, {}};
        unsigned int length = 0;
        EVP_DigestFinal_ex(h.ctx.get(), out.digest.data(), &length);
        return out;
    }
    // The results of several method calls sent in one request, in their order.
    std::vector<Json> calls(const Json& method_calls) {
        Json body = Json::object();
        body["using"] = Json::array({"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"});
        body["methodCalls"] = method_calls;
        auto answer = parse(post(api_, body.dump(), "application/json"));
        std::vector<Json> out;
        // An "error" answer or a non-empty notCreated throws, so one refused message fails the
        // whole batch.
        for (const auto& response : answer.at("methodResponses")) {
            if (response.at(0).get<std::string>() == "error")
                throw std::runtime_error("JMAP error: " + response.at(1).dump());
            const auto& result = response.at(1);
            if (result.contains("notCreated") && !result.at("notCreated").is_null() &&
                !result.at("notCreated").empty())
                throw std::runtime_error("JMAP refused: " + result.at("notCreated").dump());
            out.push_back(result);
        }
        // The equal count lets callers take the answers by position.
        if (out.size() != method_calls.size())
            throw std::runtime_error("JMAP answered another number of calls");
        return out;
    }

    Json call(const std::string& method_call) {
        // Takes the JSON text of one method call and wraps it in the envelope, where calls starts
        // from a value and can send several.
        const std::string body =
            R"({"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"],"methodCalls":[)" +
            method_call + "]}";
        auto answer = parse(post(api_, body, "application/json"));
        const auto& first = answer.at("methodResponses").at(0);
        if (first.at(0).get<std::string>() == "error")
            throw std::runtime_error("JMAP error: " + first.at(1).dump());
        const auto& result = first.at(1);
        if (result.contains("notCreated") && !result.at("notCreated").empty())
            throw std::runtime_error("JMAP refused: " + result.at("notCreated").dump());
        return result;
    }

    BareJmapLogin login_;
    // Owned by this object and freed in the destructor, which is why copying is deleted.
    CURL* curl_;
    std::string account_, api_, upload_, download_;
    std::uint64_t requests_ = 0;
};

}  // namespace bench
