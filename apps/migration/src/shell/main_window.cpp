/*
 * Shows the embedded page in a GTK window with a WebKit view and carries calls between the page
 * and the program. Assets reach the view through a custom URI scheme answered by serve_asset. A
 * call from the page goes through the injected script to receive_call and on to the Invoke
 * callback; its answer returns to the main thread as a JSON envelope that settles the page's
 * promise. The handlers share one State by raw pointer, so the destructor disconnects those on the
 * window and the content manager before it lets go of them.
 */
#include "quillmere/app/shell/main_window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace quillmere::app::shell {

namespace {

// The bridge script and the signal detail in the constructor spell this name out again, so all
// three have to change together.
constexpr const char* kHandlerName = "quillmereBridge";

}  // namespace

// Posts {id, command, args as JSON text} and settles the promise from the envelope that comes
// back: {"ok": value} or {"error": rejection value}. Defined once, read-only, in the top frame.
const char* const kBridgeScript = R"JS((() => {
  if (window !== window.top || "__quillmereInvoke" in window) return;
  const handler = window.webkit.messageHandlers.quillmereBridge;
  let next = 0;
  const invoke = (command, args) => {
    next += 1;
    const message = {
      id: next,
      command: String(command),
      args: JSON.stringify(args === undefined ? {} : args),
    };
    return handler.postMessage(message).then((reply) => {
      const answer = JSON.parse(reply);
      if ("ok" in answer) return answer.ok;
      throw answer.error;
    });
  };
  Object.defineProperty(window, "__quillmereInvoke", {
    value: invoke, writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// GTK and WebKit callbacks hold the plain address of this struct, so it lives on the heap and must
// not move. web_context and content are references that the destructor gives back. view and window
// belong to GTK's widget tree and become null when the window is destroyed.
struct MainWindow::State {
    ShellContext context;
    Invoke invoke;
    std::function<void()> closed;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
};

namespace {

using State = MainWindow::State;

// The slash right after the origin is required. Without that test a longer host name that merely
// starts with the app's own would pass. The bare origin with no slash is refused as well.
bool on_app_origin(std::string_view uri) {
    return uri.size() > kOrigin.size() && uri.substr(0, kOrigin.size()) == kOrigin &&
           uri[kOrigin.size()] == '/';
}

// WebKit calls this for each load under the app scheme, and every path through it finishes the
// request once, with an error or a response. A null path becomes the empty string, which
// serve_asset treats as a request for the start page.
void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!on_app_origin(uri)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto answer = serve_asset(state->context.assets, path ? path : "");
    if (!answer) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(answer->bytes.size());
    // g_bytes_new copies the data. That matters because WebKit reads the stream after this
    // function has returned and answer is gone.
    GBytes* bytes = g_bytes_new(answer->bytes.data(), answer->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, and the response holds one to the stream,
    // so the local references can be dropped at once.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    const std::string type(answer->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The policy governs the document that loads the other assets, so it is sent with HTML answers
    // alone.
    if (answer->html) {
        const std::string policy(kContentPolicy);
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    // The response takes the headers.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Only the app origin is ever shown: other navigations, new windows and downloads are refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(navigation);
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // Any other address, about:blank included, is ignored, and the view stays on the page
            // it has.
            if (uri != nullptr && on_app_origin(uri))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            // TRUE tells WebKit that the decision has been made here, so its default handler does
            // not run.
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // A type the view cannot display would otherwise turn into a download.
            if (webkit_response_policy_decision_is_mime_type_supported(response))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default:
            webkit_policy_decision_ignore(decision);
            return TRUE;
    }
}

// Returning null tells WebKit that no view is made for the request, so a window.open call in the
// page opens nothing.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

void cancel_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

// An answer on its way back to the page's promise; settled on the main thread.
struct PendingReply {
    // Both pointers are references taken in receive_call. settle_reply or release_reply gives them
    // back, and whichever of the two runs also deletes the struct.
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string envelope;
};

// Runs on the main thread, since the WebKit and JavaScript objects may not be touched from the
// thread that produced the answer. The script in the page parses the string and resolves or
// rejects its promise.
gboolean settle_reply(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    // When the page has been reloaded meanwhile the reply reaches nobody; that is harmless.
    JSCValue* value = jsc_value_new_string(pending->js, pending->envelope.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    delete pending;
    return G_SOURCE_REMOVE;
}

// Frees what settle_reply would have freed, but sends no value.
gboolean release_reply(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    delete pending;
    return G_SOURCE_REMOVE;
}

// Owns a reply until it is delivered; a call dropped unanswered (the service stopping under it)
// gives its reply back on the main thread instead of leaking it.
struct ReplyHolder {
    explicit ReplyHolder(PendingReply* reply) : pending(reply) {}
    // Two holders of one pointer would release the reply twice, so copying is ruled out and the
    // callback shares a single holder instead.
    ReplyHolder(const ReplyHolder&) = delete;
    ReplyHolder& operator=(const ReplyHolder&) = delete;
    PendingReply* pending;
    ~ReplyHolder() {
        // The last copy of the callback may die on any thread, so the release is passed to the
        // main context rather than done here.
        if (pending != nullptr)
            g_main_context_invoke(nullptr, release_reply, pending);
    }
};

// Both sides are pasted in as they are and must already be JSON text: an answer of 42 becomes
// {"ok":42}. An empty string would give invalid JSON, and the page's promise would then reject
// with the parse error.
std::string envelope_of(const contracts::ipc::InvokeAnswer& answer) {
    if (answer)
        return "{\"ok\":" + *answer + "}";
    return "{\"error\":" + answer.error().value + "}";
}

// Answers within the signal handler itself, so no extra reference to the reply is needed. The text
// is not escaped, so it must not contain quotes or backslashes.
void reject_now(JSCValue* message, WebKitScriptMessageReply* reply, std::string_view text) {
    std::string envelope = "{\"error\":\"";
    envelope += text;  // plain ASCII of our own
    envelope += "\"}";
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// A missing member and one that is not a string both give an empty string, so the invoke callback
// has to cope with an empty command or empty arguments.
std::string string_member(JSCValue* object, const char* name) {
    JSCValue* member = jsc_value_object_get_property(object, name);
    std::string text;
    if (member != nullptr && jsc_value_is_string(member)) {
        char* raw = jsc_value_to_string(member);
        text = raw;
        g_free(raw);
    }
    if (member != nullptr)
        g_object_unref(member);
    return text;
}

// Checks where the call comes from, then what it looks like, and only then passes it on. TRUE in
// each case tells WebKit that the reply is taken care of, now or later.
gboolean receive_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                      gpointer data) {
    auto* state = static_cast<State*>(data);
    // The check uses the address the view shows at this moment, not anything the message says
    // about itself.
    const char* page = webkit_web_view_get_uri(state->view);
    if (page == nullptr || !on_app_origin(page)) {
        reject_now(message, reply, "IPC is refused for this page");
        return TRUE;
    }
    if (!jsc_value_is_object(message)) {
        reject_now(message, reply, "invalid IPC message");
        return TRUE;
    }
    std::string command = string_member(message, "command");
    std::string args = string_member(message, "args");
    // The handler's reply and context are borrowed for the length of the signal. The extra
    // references keep them alive until the answer comes, which may be long after this returns.
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                     {}};
    auto holder = std::make_shared<ReplyHolder>(pending);
    Deliver deliver = [holder](contracts::ipc::InvokeAnswer answer) {
        // Taking the pointer out of the holder makes delivery a one-time act: a second call finds
        // null and returns, and the holder's destructor has nothing left to release.
        PendingReply* owned = std::exchange(holder->pending, nullptr);
        if (owned == nullptr)
            return;
        owned->envelope = envelope_of(answer);
        // Runs settle_reply right away if the caller already owns the main context, and otherwise
        // queues it there.
        g_main_context_invoke(nullptr, settle_reply, owned);
    };
    state->invoke(std::move(command), std::move(args), std::move(deliver));
    return TRUE;
}

// Runs when the window goes away without the MainWindow destructor, as when the user closes it.
// The pointers are cleared first, so show and the accessors are harmless from inside the callback.
void window_destroyed(GtkWidget*, gpointer data) {
    auto* state = static_cast<State*>(data);
    state->window = nullptr;
    state->view = nullptr;
    // The callback is moved to a local, so it stays alive while it runs even if it replaces the
    // stored one.
    if (auto closed = std::move(state->closed))
        closed();
}

}  // namespace

MainWindow::MainWindow(const ShellContext& context, Invoke invoke)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.context = context;
    s.invoke = std::move(invoke);

    // Nothing of the page is kept on disk: no cache, no storage.
    s.web_context = webkit_web_context_new_ephemeral();
    const std::string scheme(kScheme);
    // The scheme handler and the page script further down must be in place before the first load
    // at the end of the constructor, which depends on both.
    webkit_web_context_register_uri_scheme(s.web_context, scheme.c_str(), answer_scheme_request, &s,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    g_signal_connect(s.web_context, "download-started", G_CALLBACK(cancel_download), nullptr);

    s.content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(s.content, kHandlerName,
                                                                           nullptr);
    g_signal_connect(s.content, "script-message-with-reply-received::quillmereBridge",
                     G_CALLBACK(receive_call), &s);
    // Injected at document start, so the bridge function exists before any script of the page
    // runs.
    WebKitUserScript* bridge =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(s.content, bridge);
    webkit_user_script_unref(bridge);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, context.developer_extras);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // The context and content manager can only be given at construction, hence g_object_new with
    // properties. The new view is a floating reference that the window takes over when the view is
    // added to it.
    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context,
                                          "user-content-manager", s.content, "settings", settings,
                                          nullptr));
    g_object_unref(settings);
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(decide_policy), &s);
    g_signal_connect(s.view, "create", G_CALLBACK(refuse_new_view), &s);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const std::string title(context.title);
    const std::string label(kWindowLabel);
    gtk_widget_set_name(s.window, label.c_str());
    gtk_window_set_title(GTK_WINDOW(s.window), title.c_str());
    // The designed size, within the work area of the screen the window opens on (a small
    // screen, or one with panels, would cut the window at its edges).
    int width = kWindowWidth;
    int height = kWindowHeight;
    int min_width = kMinWidth;
    int min_height = kMinHeight;
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
        // Some displays name no primary monitor; the first one then stands in for it.
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (monitor != nullptr) {
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            // The minimum follows the size down. On a work area 600 high, a taller design becomes
            // 600, and a minimum above 600 drops to 600 with it.
            if (area.width > 0 && area.height > 0) {
                width = std::min(width, area.width);
                height = std::min(height, area.height);
                min_width = std::min(min_width, width);
                min_height = std::min(min_height, height);
            }
        }
    }
    gtk_window_set_default_size(GTK_WINDOW(s.window), width, height);
    gtk_window_set_position(GTK_WINDOW(s.window), GTK_WIN_POS_CENTER);
    // The pixbuf borrows the pixels without copying them, so they must come from the context kept
    // in State and not from the constructor's parameter.
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(s.context.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                 kIconSize, kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(s.window), icon);
    g_object_unref(icon);
    // The minimum is the web view's: the window cannot be made smaller than its child.
    gtk_widget_set_size_request(GTK_WIDGET(s.view), min_width, min_height);
    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    g_signal_connect(s.window, "destroy", G_CALLBACK(window_destroyed), &s);

    const std::string start(kStartUri);
    webkit_web_view_load_uri(s.view, start.c_str());
}

MainWindow::~MainWindow() {
    State& s = *state_;
    // A window the user has closed is already null here. Otherwise its handler is disconnected
    // before the destroy, so tearing down from code does not call the closed callback.
    if (s.window != nullptr) {
        g_signal_handlers_disconnect_by_data(s.window, &s);
        gtk_widget_destroy(s.window);
    }
    // Others may still hold the content manager after this reference is dropped. Disconnecting
    // keeps a late message from reaching a State that no longer exists.
    g_signal_handlers_disconnect_by_data(s.content, &s);
    g_object_unref(s.content);
    g_object_unref(s.web_context);
}

void MainWindow::show() {
    if (state_->window != nullptr)
        gtk_widget_show_all(state_->window);
}

GtkWindow* MainWindow::window() const {
    return state_->window ? GTK_WINDOW(state_->window) : nullptr;
}

WebKitWebView* MainWindow::view() const {
    return state_->view;
}

// Replaces any earlier callback. One set after the window is gone is not called, because the
// destroy signal has already passed.
void MainWindow::on_closed(std::function<void()> closed) {
    state_->closed = std::move(closed);
}

}  // namespace quillmere::app::shell
