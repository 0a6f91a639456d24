// The window under a real display: its size, the page from the app scheme with its policy,
// the bridge through the real dispatch, refused navigations, a reload during a slow call, and
// the native save dialog answered as a user would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "quillmere/app/shell/assets.hpp"
#include "quillmere/app/shell/context.hpp"
#include "quillmere/app/shell/main_window.hpp"
#include "quillmere/app/shell/save_dialog.hpp"
#include "quillmere/app/startup/application.hpp"

namespace quillmere::app::shell {
AssetTable fixture_assets();
}

namespace quillmere::app::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the main loop until `done` or the time is up.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The steady clock keeps the limit right when the system time is changed during a test.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the time, so one that already holds succeeds even with a
    // limit of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // The iteration must not block: with no event pending, a blocking one could sleep past the
        // deadline. The short pause is taken only when nothing was dispatched, which keeps the
        // wait from using a full core.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The condition never holds, so the loop runs for the full time. A plain sleep would stop GTK and
// the web view from handling events meanwhile.
void spin_for(std::chrono::milliseconds time) {
    spin_until([] { return false; }, time);
}

// Filled by script_finished while run_js waits on it. The separate flag is needed because an empty
// text is also a possible result.
struct ScriptResult {
    bool done = false;
    std::string json;   // the value as JSON text
    std::string error;  // the script's exception
};

// Runs from the main loop that run_js is spinning, and gets the address of its ScriptResult as
// data. The finish call hands over either a value or an error, and whichever arrives is owned here
// and released.
void script_finished(GObject* view, GAsyncResult* result, gpointer data) {
    auto* out = static_cast<ScriptResult*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (value == nullptr) {
        out->error = error ? error->message : "no value";
        if (error)
            g_error_free(error);
    } else {
        char* json = jsc_value_to_string(value);
        out->json = json ? json : "";
        g_free(json);
        g_object_unref(value);
    }
    // Set on both paths, because run_js waits for this flag and a script that threw would
    // otherwise use up the whole limit.
    out->done = true;
}

// The body of an async function run in the page; its value as JSON text, written by the page
// itself so that members keep their order.
std::string run_js(WebKitWebView* view, const std::string& body) {
    ScriptResult result;
    // The inner async function lets a body use both return and await. JSON.stringify gives no
    // string for undefined, so that case is spelled out. A body "return 4;" yields 4, while a
    // returned string comes back with its JSON quotes, which is why the expected texts below
    // contain escaped quotes.
    const std::string wrapped = "const value = await (async () => {\n" + body +
                                "\n})();\n"
                                "return value === undefined ? 'undefined' : JSON.stringify(value);";
    webkit_web_view_call_async_javascript_function(view, wrapped.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, script_finished, &result);
    // Failures are recorded without leaving the function, so the caller still gets a string, empty
    // after an exception or a timeout.
    EXPECT_TRUE(spin_until([&] { return result.done; })) << body;
    EXPECT_EQ(result.error, "") << body;
    return result.json;
}

// One application with its profile serves the whole suite, while each test gets a new window and
// so a freshly loaded page. State that a command leaves in the profile is therefore seen by later
// tests.
class ShellWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps two runs at the same time out of each other's profile. A folder
        // left by an earlier process with the same id is removed first.
        root_ = fs::temp_directory_path() / ("quillmere-shell-gui-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        auto app = startup::set_up(root_ / "profile", nullptr);
        ASSERT_TRUE(app.has_value()) << app.error();
        // Held as a raw pointer so that TearDownTestSuite decides when it ends, and not the
        // destruction of statics after main.
        app_ = std::move(*app).release();
    }
    static void TearDownTestSuite() {
        // The application goes before its folder, since its profile lies inside root_.
        delete app_;
        app_ = nullptr;
        fs::remove_all(root_);
    }

    void SetUp() override {
        // Stops the test here when SetUpTestSuite failed, before the invoke function can use a
        // null application.
        ASSERT_NE(app_, nullptr);
        auto context = build_context_on_large_stack(fixture_assets());
        ASSERT_TRUE(context.has_value());
        // The real dispatch, and one slow call of the test's own for the reload case.
        Invoke invoke = [](std::string command, std::string args, Deliver deliver) {
            if (command == "test_slow") {
                // The wait is on a thread of its own so the main loop keeps running, and the
                // answer is delivered from that thread. It is detached because the call has to
                // return at once and nobody joins it.
                std::thread([deliver = std::move(deliver)] {
                    std::this_thread::sleep_for(1500ms);
                    deliver(std::string("\"slow done\""));
                }).detach();
                return;
            }
            app_->dispatcher().call(std::move(command), contracts::ipc::Payload::from_text(args),
                                    std::move(deliver));
        };
        window_ = std::make_unique<MainWindow>(*context, std::move(invoke));
        window_->show();
    }
    void TearDown() override {
        // The window is destroyed first, then the loop runs briefly so that events left by its
        // closing are handled before the next test opens one.
        window_.reset();
        spin_for(50ms);
    }

    WebKitWebView* view() { return window_->view(); }

    // Waits until the fixture page's script has finished its start.
    void wait_ready() {
        // The script is run only once loading is over. The optional chaining makes a page whose
        // fixture object does not exist yet count as not ready instead of throwing, which run_js
        // would record as a failure.
        ASSERT_TRUE(spin_until([&] {
            return !webkit_web_view_is_loading(view()) &&
                   run_js(view(), "return window.fixture?.results?.ready === true;") == "true";
        }));
    }

    // Answered by the dispatch itself, outside the window, as the bridge must hand it on.
    static std::string direct(const std::string& command, const std::string& args) {
        std::optional<contracts::ipc::InvokeAnswer> answer;
        // The answer may be delivered from another thread while this one polls, so both sides take
        // the lock.
        std::mutex mutex;
        app_->dispatcher().call(command, contracts::ipc::Payload::from_text(args),
                                [&](contracts::ipc::InvokeAnswer a) {
                                    std::lock_guard lock(mutex);
                                    answer = std::move(a);
                                });
        spin_until([&] {
            std::lock_guard lock(mutex);
            return answer.has_value();
        });
        // "none" is not JSON, so a dispatch that timed out cannot be mistaken for an answer.
        if (!answer)
            return "none";
        // Builds the same text that fixture.call gives after JSON.stringify, with no added spaces,
        // so the two can be compared as strings. An unknown command reads {"error":"Command nope
        // not found"}.
        return *answer ? "{\"ok\":" + **answer + "}" : "{\"error\":" + answer->error().value + "}";
    }

    static inline fs::path root_;
    static inline startup::Application* app_ = nullptr;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(ShellWindowTest, OpensAtItsSizeAndCannotBeMadeSmaller) {
    GtkWidget* widget = GTK_WIDGET(window_->window());
    // The window gets its size from the display some time after show(), so the test waits until it
    // is viewable at the wanted width before reading the rest.
    ASSERT_TRUE(spin_until([&] {
        GdkWindow* gdk = gtk_widget_get_window(widget);
        return gdk != nullptr && gdk_window_is_viewable(gdk) &&
               gdk_window_get_width(gdk) == kWindowWidth;
    })) << "the window never opened at its width";
    GdkWindow* gdk = gtk_widget_get_window(widget);
    EXPECT_EQ(gdk_window_get_width(gdk), kWindowWidth);
    EXPECT_EQ(gdk_window_get_height(gdk), kWindowHeight);
    EXPECT_STREQ(gtk_window_get_title(window_->window()), "Tarvexo Vadudozid Migration");
    EXPECT_STREQ(gtk_widget_get_name(widget), "main");
    GdkPixbuf* icon = gtk_window_get_icon(window_->window());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);

    // Asks for less than the minimum; the window must stop at exactly kMinWidth by kMinHeight. The
    // wait gives the display time to carry out the resize.
    gtk_window_resize(window_->window(), 300, 200);
    spin_for(400ms);
    EXPECT_EQ(gdk_window_get_width(gdk), kMinWidth);
    EXPECT_EQ(gdk_window_get_height(gdk), kMinHeight);
}

TEST_F(ShellWindowTest, PageComesFromTheAppSchemeWithItsPolicy) {
    wait_ready();
    EXPECT_STREQ(webkit_web_view_get_uri(view()), "tarvexo-app://main/index.html");
    // The same-origin answers as the page sees them: every HTML answer carries the policy.
    struct Row {
        const char* path;
        std::string policy;
    };
    // Quoted because run_js returns JSON text. A script answer carries no policy, so its row
    // expects the bare word null.
    const std::string policy = "\"" + std::string(kContentPolicy) + "\"";
    const std::vector<Row> rows = {
        {"/", policy},
        {"/index", policy},
        {"/assets/missing.js", policy},
        {"/assets/fixture.js", "null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(run_js(view(), std::string("return (await window.fixture.tryFetch('") + row.path +
                                     "')).policy;"),
                  row.policy);
    }
    // The policy is written out once more here, because the rows above compare the constant with
    // itself as served and would pass with a changed one.
    EXPECT_EQ(policy,
              "\"default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "connect-src tarvexo-app://main\"");
    EXPECT_EQ(run_js(view(), "return window.fixture.imageLoaded();"), "4");
    // The page cannot replace the bridge.
    EXPECT_EQ(run_js(view(),
                     "window.__quillmereInvoke = null; "
                     "return typeof window.__quillmereInvoke;"),
              "\"function\"");
}

TEST_F(ShellWindowTest, TheBridgeAnswersThroughTheRealDispatch) {
    wait_ready();
    struct Row {
        std::string command;
        std::string args;
    };
    const std::vector<Row> rows = {
        {"google_availability", "{}"},
        {"nope", "{}"},
        {"migration_status", "{}"},
        {"migration_runs", "{}"},
    };
    // The dispatch is asked directly first and then through the page, and the texts must be
    // identical. That works for commands whose answer stays the same between two calls, so a new
    // row needs one of that kind.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        const std::string expected = direct(row.command, row.args);
        EXPECT_EQ(run_js(view(), "return await window.fixture.call('" + row.command + "', " +
                                     row.args + ");"),
                  expected);
    }
    // Fixes the wording itself, since the loop only proves that both ways agree.
    EXPECT_EQ(direct("nope", "{}"), "{\"error\":\"Command nope not found\"}");
    // The call the page's own script made at its start went the same way.
    EXPECT_EQ(run_js(view(), "return window.fixture.results.bridge;"),
              direct("google_availability", "{}"));
}

TEST_F(ShellWindowTest, NothingOffTheAppOriginIsReached) {
    wait_ready();
    // The fetch the page tried at its start, and one more now.
    EXPECT_NE(run_js(view(), "return window.fixture.results.fetchAway.refused;"), "undefined");
    EXPECT_EQ(run_js(view(),
                     "return 'refused' in (await window.fixture.tryFetch('http://127.0.0.1:9/'));"),
              "true");
    // Remembers when this page was loaded. A page loaded anew would carry another stamp, even at
    // the same address.
    const std::string loaded = run_js(view(), "return window.fixture.results.loadedAt;");

    run_js(view(), "window.fixture.navigateAway('https://example.invalid/'); return 0;");
    // A refused navigation gives nothing to wait for, so the loop simply runs long enough for one
    // to have happened.
    spin_for(500ms);
    EXPECT_EQ(run_js(view(), "return window.fixture.openAway('https://example.invalid/');"),
              "true");
    // A file the view cannot show would be a download: refused as well.
    run_js(view(), "window.fixture.navigateAway('tarvexo-app://main/assets/data.bin'); return 0;");
    spin_for(500ms);
    EXPECT_STREQ(webkit_web_view_get_uri(view()), "tarvexo-app://main/index.html");
    // The address alone would not reveal that the page had been left and loaded again; the
    // unchanged stamp does.
    EXPECT_EQ(run_js(view(), "return window.fixture.results.loadedAt;"), loaded);

    // A navigation inside the origin is still allowed.
    run_js(view(), "window.fixture.navigateAway('tarvexo-app://main/nested/'); return 0;");
    // The address can change before the document is there, so the title is read only after loading
    // has ended too.
    EXPECT_TRUE(spin_until([&] {
        const char* uri = webkit_web_view_get_uri(view());
        return uri != nullptr && std::string(uri) == "tarvexo-app://main/nested/" &&
               !webkit_web_view_is_loading(view());
    }));
    EXPECT_EQ(run_js(view(), "return document.title;"), "\"Nested\"");
}

TEST_F(ShellWindowTest, AReloadDuringASlowCallLeavesTheNewPageWorking) {
    wait_ready();
    const std::string before = run_js(view(), "return window.fixture.results.loadedAt;");
    // The call is not awaited inside the body, so run_js returns while the answer is still 1500 ms
    // away and the reload falls in between.
    run_js(view(), "window.fixture.call('test_slow', {}); return 0;");
    webkit_web_view_reload(view());
    wait_ready();
    // A different stamp proves that wait_ready saw the new page and not the old one.
    EXPECT_NE(run_js(view(), "return window.fixture.results.loadedAt;"), before);
    // The old page's answer arrives now and goes nowhere.
    spin_for(1800ms);
    EXPECT_EQ(run_js(view(), "return await window.fixture.call('google_availability', {});"),
              direct("google_availability", "{}"));
    // A slow call made by the new page itself must still be answered, well within the 10 seconds
    // run_js allows.
    EXPECT_EQ(run_js(view(), "return await window.fixture.call('test_slow', {});"),
              "{\"ok\":\"slow done\"}");
}

// Finds the dialog among GTK's own top-level windows, as the code under test does not hand it out.
// Hidden ones are passed over, so a chooser already dismissed but not yet destroyed is not taken
// for the next. Returns null when none appears in time.
GtkFileChooser* open_chooser() {
    GtkFileChooser* found = nullptr;
    spin_until([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* it = windows; it != nullptr; it = it->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) &&
                gtk_widget_get_visible(GTK_WIDGET(it->data)))
                found = GTK_FILE_CHOOSER(it->data);
        }
        // Frees the list only; the windows in it still belong to GTK.
        g_list_free(windows);
        return found != nullptr;
    });
    return found;
}

TEST_F(ShellWindowTest, TheSaveDialogAnswersWhatTheUserChose) {
    const fs::path folder = root_ / "reports";
    fs::create_directories(folder);
    runtime::Runtime runtime;
    MainWindow* window = window_.get();
    auto dialog = std::make_shared<NativeSaveDialog>([window] { return window->window(); });

    struct Row {
        const char* name;  // typed by the user, or null to cancel
        ipc::SaveChoice::Kind kind;
        std::string location;
    };
    const std::vector<Row> rows = {
        {"mine.json", ipc::SaveChoice::Kind::Chosen, (folder / "mine.json").string()},
        {nullptr, ipc::SaveChoice::Kind::Cancelled, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name ? row.name : "cancel");
        auto answer = std::make_shared<std::optional<ipc::SaveChoice>>();
        // The lambda captures nothing and takes its pointers as parameters, because parameters are
        // copied into the coroutine's frame. Captures would live in the lambda object, which ends
        // with this loop pass.
        auto ask =
            [](std::shared_ptr<NativeSaveDialog> dialog,
               std::shared_ptr<std::optional<ipc::SaveChoice>> answer) -> runtime::Task<void> {
            auto choice = co_await dialog->choose_file("tarvexo-migration-report.json");
            *answer = std::move(choice);
        };
        // The task runs beside the test, which then plays the user on the main loop.
        runtime.spawn(ask(dialog, answer));
        GtkFileChooser* chooser = open_chooser();
        ASSERT_NE(chooser, nullptr);
        char* suggested = gtk_file_chooser_get_current_name(chooser);
        EXPECT_STREQ(suggested, "tarvexo-migration-report.json");
        g_free(suggested);
        GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
        ASSERT_NE(filter, nullptr);
        EXPECT_STREQ(gtk_file_filter_get_name(filter), "Migration report");
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), window_->window());
        if (row.name != nullptr) {
            gtk_file_chooser_set_current_folder(chooser, folder.c_str());
            gtk_file_chooser_set_current_name(chooser, row.name);
            // The chooser loads the folder before it takes a name in it.
            spin_for(500ms);
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        } else {
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        }
        // The answer is written after the dialog's response has been handled, so the loop has to
        // run on before it can be read.
        ASSERT_TRUE(spin_until([&] { return answer->has_value(); }));
        EXPECT_EQ((*answer)->kind, row.kind);
        EXPECT_EQ((*answer)->location, row.location);
    }
    // Ends the runtime while the dialog and the window still exist.
    runtime.shutdown();
}

}  // namespace
}  // namespace quillmere::app::shell::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Unlike gtk_init, the check returns when there is no display, so the program can say why and
    // fail instead of ending inside GTK.
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("shell window tests: no display\n", stderr);
        return 1;
    }
    return RUN_ALL_TESTS();
}
