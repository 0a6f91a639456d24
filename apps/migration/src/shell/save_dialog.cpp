/*
 * Asks the user where to save a file through the native GTK chooser and hands the choice to a
 * waiting coroutine. choose_file sends a Request to the main thread, where open_dialog shows the
 * chooser without blocking; answered then sends the choice through a oneshot channel that wakes
 * the coroutine. The Request belongs to the signal connection once that is made and is freed with
 * it.
 */
#include "quillmere/app/shell/save_dialog.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <utility>

#include "quillmere/runtime/oneshot.hpp"

namespace quillmere::app::shell {

namespace {

struct Request {
    std::string file_name;
    ParentWindow parent;
    // Optional so that answered can take the sender out; a second response then finds it empty and
    // sends nothing.
    std::optional<runtime::OneshotSender<ipc::SaveChoice>> answer;
};

ipc::SaveChoice choice_of(GtkFileChooser* chooser, gint response) {
    if (response != GTK_RESPONSE_ACCEPT)
        return {ipc::SaveChoice::Kind::Cancelled, {}};
    GFile* file = gtk_file_chooser_get_file(chooser);
    if (file == nullptr)
        return {ipc::SaveChoice::Kind::Cancelled, {}};
    // A file with no local path (a remote location) keeps its URI, which the command refuses.
    char* path = g_file_get_path(file);
    // Either branch yields a string that GLib allocated, so the one g_free below covers both, and
    // it accepts null too.
    char* text = path != nullptr ? path : g_file_get_uri(file);
    ipc::SaveChoice choice{ipc::SaveChoice::Kind::Chosen, text != nullptr ? text : ""};
    g_free(text);
    g_object_unref(file);
    return choice;
}

void answered(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<Request*>(data);
    if (request->answer) {
        auto sender = std::move(*request->answer);
        request->answer.reset();
        (void)std::move(sender).send(choice_of(GTK_FILE_CHOOSER(dialog), response));
    }
    // The chooser still has work queued on the main loop; it goes once that has run.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer chooser) -> gboolean {
            g_object_unref(chooser);
            return G_SOURCE_REMOVE;
        },
        dialog, nullptr);
}

void forget_request(gpointer data, GClosure*) {
    // Dropping an unused sender tells the command the dialog went away.
    delete static_cast<Request*>(data);
}

gboolean open_dialog(gpointer data) {
    auto* request = static_cast<Request*>(data);
    // The parent is looked up now, on the main thread, and not when the dialog object was made,
    // since the window may have come or gone in between.
    GtkWindow* parent = request->parent ? request->parent() : nullptr;
    const std::string title(kSaveDialogTitle);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request->file_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    const std::string name(kReportFilterName), pattern(kReportPattern);
    gtk_file_filter_set_name(filter, name.c_str());
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    // From here on the connection owns the request, and forget_request deletes it when the handler
    // is removed.
    g_signal_connect_data(chooser, "response", G_CALLBACK(answered), request, forget_request,
                          GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return G_SOURCE_REMOVE;
}

}  // namespace

NativeSaveDialog::NativeSaveDialog(ParentWindow parent) : parent_(std::move(parent)) {}

runtime::Task<ipc::SaveChoice> NativeSaveDialog::choose_file(std::string file_name) {
    auto channel = runtime::oneshot<ipc::SaveChoice>();
    auto* request = new Request{std::move(file_name), parent_, std::move(channel.first)};
    // The request must not be touched after this call. On the main thread open_dialog may already
    // have run by the time it returns.
    g_main_context_invoke(nullptr, open_dialog, request);
    auto receiver = std::move(channel.second);
    std::optional<ipc::SaveChoice> choice = co_await receiver.recv();
    // No value means the sender was dropped without an answer. That is reported as Closed, apart
    // from Cancelled, which is the user's own refusal.
    if (!choice)
        co_return ipc::SaveChoice{ipc::SaveChoice::Kind::Closed, {}};
    co_return std::move(*choice);
}

}  // namespace quillmere::app::shell
