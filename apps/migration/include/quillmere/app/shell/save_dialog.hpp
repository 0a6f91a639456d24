// The save dialog of the report export: the desktop's native file chooser, opened on the main
// thread; the user's answer comes back to the waiting command through a one-shot channel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quillmere/app/ipc/app_handle.hpp"

typedef struct _GtkWindow GtkWindow;

namespace quillmere::app::shell {

inline constexpr std::string_view kReportFilterName = "Migration report";
inline constexpr std::string_view kReportPattern = "*.json";
inline constexpr std::string_view kSaveDialogTitle = "Rapport opslaan";

// Finds the window to put the dialog in front of; may answer null. Called on the main thread.
using ParentWindow = std::function<GtkWindow*()>;

class NativeSaveDialog : public ipc::SaveDialog {
  public:
    explicit NativeSaveDialog(ParentWindow parent);
    // Never blocks: the dialog opens on the main thread; a chooser that goes away without a
    // response answers Closed.
    runtime::Task<ipc::SaveChoice> choose_file(std::string file_name) override;

  private:
    ParentWindow parent_;
};

}  // namespace quillmere::app::shell
