/*
 * Offers an account provider that is a thin shell around a JmapProvider and lets only its contacts
 * and tasks through. connect() builds a session by hand from the origin and the credentials and
 * gives it to the inner provider, so it comes before any use of contacts or tasks. The capability
 * set is masked to agree with the accessors that return null.
 */
#include "quillmere/jmap/testing/dav_source.hpp"

#include "provider/jmap_provider.hpp"

namespace quillmere::jmap::testing {

namespace {

namespace cp = contracts::provider;

class DavSource final : public cp::AccountProvider {
  public:
    DavSource(contracts::identity::LocalId account_id, contracts::model::AccountKind kind,
              std::string origin)
        : kind_(kind),
          origin_(std::move(origin)),
          inner_(std::make_shared<provider::JmapProvider>(account_id, nullptr,
                                                          JmapProviderOptions{})) {}

    contracts::model::AccountKind kind() const override { return kind_; }
    // The account settings are left unnamed because nothing in them is used: the server comes from
    // `origin_`.
    cp::ProviderTask<cp::ConnectionInfo> connect(contracts::support::Credentials credentials,
                                                 contracts::support::AccountSettings) override {
        // The HTTP client is put on the executor this coroutine runs on, so the caller decides
        // where its work is done.
        auto executor = co_await boost::asio::this_coro::executor;
        auto session = std::make_shared<transport::JmapSession>();
        // There is no JMAP account here to take an id from, so a fixed text fills the field.
        session->account_id = "dav";
        session->api_url = *net::Url::parse(origin_);
        session->http = std::make_shared<net::HttpClient>(executor);
        session->credentials = std::move(credentials);
        // A new session, with a counter starting at 0, is made on every connect().
        session->received_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
        transport::SessionHandle handle = session;
        auto used = co_await inner_->use_dav_session(handle);
        // The inner provider's error goes back unchanged, and no capabilities are asked for.
        if (!used)
            co_return std::unexpected(used.error());
        cp::ConnectionInfo info;
        // Calls this class's own override, so the caller sees the masked set and not the inner
        // provider's.
        info.capabilities = co_await capabilities();
        co_return info;
    }
    runtime::Task<cp::CapabilitySet> capabilities() override {
        auto caps = co_await inner_->capabilities();
        // These three are switched off because as_mail() and as_calendar() return null; the other
        // flags stay as the inner provider reports them.
        caps.mail = false;
        caps.mail_import = false;
        caps.calendar = false;
        co_return caps;
    }
    cp::MailProvider* as_mail() override { return nullptr; }
    cp::CalendarProvider* as_calendar() override { return nullptr; }
    cp::ContactsProvider* as_contacts() override { return inner_->as_contacts(); }
    cp::TasksProvider* as_tasks() override { return inner_->as_tasks(); }
    cp::ExtrasProvider* as_extras() override { return nullptr; }

  private:
    contracts::model::AccountKind kind_;
    std::string origin_;
    std::shared_ptr<provider::JmapProvider> inner_;
};

}  // namespace

contracts::provider::ProviderHandle make_dav_source(contracts::identity::LocalId account_id,
                                                    contracts::model::AccountKind kind,
                                                    std::string origin) {
    return std::make_shared<DavSource>(account_id, kind, std::move(origin));
}

}  // namespace quillmere::jmap::testing
