// Every failure text that a secret could flow into is collected and searched for the secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere/contracts/credentials/password_record.hpp"
#include "quillmere/core/account_setup/validation.hpp"
#include "quillmere/core/accounts/stored_records.hpp"
#include "quillmere/core/keychain/keychain.hpp"
#include "quillmere/core/microsoft/identity_checks.hpp"

namespace quillmere::core {
namespace {

// Distinctive enough that a message containing it must have taken it from the input.
constexpr std::string_view kSecret = "S3cr3t-Marker-7f1e";

// A keyring that fails every call and, carelessly, quotes what it was given.
class EchoingFailingStore final : public os::CredentialStore {
  public:
    // The only call here that is given the secret, so its error is the one that can carry it; read
    // and remove can quote just the account name.
    std::expected<void, os::CredentialError> write(std::string_view, std::string_view account,
                                                   const os::Secret& secret) override {
        return std::unexpected(
            os::CredentialError{os::CredentialError::Kind::Failed,
                                std::string(account) + " " + std::string(secret.bytes())});
    }
    std::expected<os::Secret, os::CredentialError> read(std::string_view,
                                                        std::string_view account) override {
        return std::unexpected(
            os::CredentialError{os::CredentialError::Kind::Unavailable, std::string(account)});
    }
    std::expected<void, os::CredentialError> remove(std::string_view,
                                                    std::string_view account) override {
        return std::unexpected(
            os::CredentialError{os::CredentialError::Kind::Failed, std::string(account)});
    }
    std::expected<std::vector<std::string>, os::CredentialError> enumerate(
        std::string_view, std::string_view) override {
        return std::vector<std::string>{};
    }
};

// A store that holds undecodable secrets.
class FixedStore final : public os::CredentialStore {
  public:
    // Reads return these bytes whatever the name and whatever was written; writes and removals
    // succeed without changing anything.
    explicit FixedStore(std::string bytes) : bytes_(std::move(bytes)) {}
    std::expected<void, os::CredentialError> write(std::string_view, std::string_view,
                                                   const os::Secret&) override {
        return {};
    }
    std::expected<os::Secret, os::CredentialError> read(std::string_view,
                                                        std::string_view) override {
        return os::Secret(bytes_);
    }
    std::expected<void, os::CredentialError> remove(std::string_view, std::string_view) override {
        return {};
    }
    std::expected<std::vector<std::string>, os::CredentialError> enumerate(
        std::string_view, std::string_view) override {
        return std::vector<std::string>{};
    }

  private:
    std::string bytes_;
};

// Takes a result of any success type and keeps the error's code name and message as one text to
// search. A result that succeeds marks the test as failed and adds no text; the assertion leaves
// only this helper, so the test goes on.
template <class T>
void collect(std::vector<std::string>& texts, const std::expected<T, CoreError>& result) {
    ASSERT_FALSE(result.has_value()) << "expected a failure";
    texts.push_back(std::string(quillmere::contracts::ipc::code_name(result.error().code)) + " " +
                    result.error().message);
}

TEST(SecretTexts, NoFailureTextCarriesTheSecret) {
    const std::string secret(kSecret);
    std::vector<std::string> texts;

    OsKeychain failing(std::make_shared<EchoingFailingStore>());
    // The secret is the password inside the record, so the failing write has it in hand.
    const std::string record = contracts::credentials::PasswordRecord{1, "u", secret}.to_json();
    collect(texts, failing.set("quillmere/profile-x/1/credentials-v1", record));
    collect(texts, failing.get("quillmere/profile-x/1/credentials-v1"));
    collect(texts, failing.remove("quillmere/profile-x/1/credentials-v1"));
    // The byte 0xff never occurs in valid UTF-8, so the stored text cannot be decoded, and the
    // secret stands right behind the bad byte.
    OsKeychain small(std::make_shared<FixedStore>("\xff" + secret));
    // FixedStore accepts every write, so this failure has to come from the keychain itself, for a
    // record lengthened by 1300 spaces.
    collect(texts, small.set("n", record + std::string(1300, ' ')));
    collect(texts, small.get("n"));

    using account_setup::AccountSettings;
    using account_setup::Credentials;
    // The secret is tried in each place a sign-in can hold it: in a user name after a line break,
    // as a user name with an empty password, and as a bearer token.
    collect(texts, account_setup::read_credentials(Credentials::password("u\n" + secret, "p")));
    collect(texts, account_setup::read_credentials(Credentials::password(secret, "")));
    collect(texts, account_setup::read_credentials(Credentials::bearer(secret)));
    collect(texts, account_setup::require_password_credentials(Credentials::bearer(secret)));
    // Moves the secret through the parts of a URL: password, query, fragment, user name and path,
    // and last as the whole text.
    for (const std::string& url :
         {"https://alice:" + secret + "@h.example/", "https://h.example/?key=" + secret,
          "https://h.example/#" + secret, "imaps://" + secret + "@h.example",
          "imap://h.example/" + secret, secret}) {
        AccountSettings settings;
        settings.kind = contracts::model::AccountKind::Imap;
        settings.email = "a@b";
        settings.endpoints = {{"imap_url", url}};
        collect(texts, account_setup::validate_settings(settings));
    }
    // Here the host field carries a user and password in front of the host name, and the refusal
    // must not quote them.
    AccountSettings exchange;
    exchange.kind = contracts::model::AccountKind::ExchangeEws;
    exchange.email = "a@b";
    exchange.endpoints = {{"ews_host", "user:" + secret + "@mail.example"}};
    collect(texts, account_setup::exchange_host_to_url(exchange));

    // Reader errors quote what they read; the credential code drops them.
    for (const std::string& stored :
         {"{\"version\":\"" + secret + "\",\"username\":\"u\",\"password\":\"p\"}",
          "{\"version\":1,\"username\":\"u\",\"password\":" + secret + "}",
          "{\"version\":1,\"username\":\"u\",\"pass" + secret + "\":1}"}) {
        // The three records hold the secret as the version, as a bare unquoted value and inside a
        // key name, so an error that quotes a value, a token or a key would show it.
        auto read = contracts::credentials::PasswordRecord::from_json(stored);
        // Only a reader error can be turned into a text, so it is added if there is one;
        // check_shared_password_record has to refuse all three records.
        if (!read) {
            texts.push_back(accounts::undecodable_credentials_error(read.error()).message);
        }
        collect(texts, accounts::check_shared_password_record(stored));
    }
    // Not JSON, and more than 70,000 bytes long, with the secret at the start, where an error
    // quoting the beginning would show it.
    collect(texts, accounts::check_shared_password_record(secret + std::string(70000, ' ')));
    collect(texts, microsoft::accept_refresh_token(contracts::json::Value(secret + "\t")));

    // The collect calls alone add 21 texts when each of them sees a failure. The lower bound keeps
    // the search below from passing merely because little was collected.
    ASSERT_GE(texts.size(), 20U);
    for (const std::string& text : texts)
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace
}  // namespace quillmere::core
