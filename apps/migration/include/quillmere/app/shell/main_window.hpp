// The one window "main": a GTK window holding a web view that shows the embedded page from
// the app scheme, reaches the back-end only through the bridge, and goes nowhere else.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "quillmere/app/shell/context.hpp"
#include "quillmere/contracts/ipc/rejection.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quillmere::app::shell {

// Receives one call from the page, `args` as JSON text, and answers it through `deliver`
// exactly once, from any thread.
using Deliver = std::function<void(contracts::ipc::InvokeAnswer)>;
using Invoke = std::function<void(std::string command, std::string args, Deliver deliver)>;

// The user script that gives the top frame `__quillmereInvoke(command, args) -> Promise`.
extern const char* const kBridgeScript;

class MainWindow {
  public:
    // Needs an initialised GTK on the calling (main) thread, which every member must be used
    // from. The page starts loading at once; calls it makes go to `invoke`.
    MainWindow(const ShellContext& context, Invoke invoke);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    void show();
    GtkWindow* window() const;
    WebKitWebView* view() const;

    // Called once when the window is closed (destroyed).
    void on_closed(std::function<void()> closed);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quillmere::app::shell
