// Commands as JSON lines: one request per input line, {"id": any, "command": text, "args":
// object}, and one answer line per request, {"id": ..., "ok": value} or {"id": ..., "error":
// value}, the values exactly as the page receives them. Answers are written as the commands
// finish, so they may come in another order than the requests; match them by id.
#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "quillmere/app/ipc/app_handle.hpp"
#include "quillmere/app/ipc/dispatch.hpp"

namespace quillmere::app::ipc {

inline constexpr std::string_view kMalformedRequest =
    "Each request is one JSON object with a text member \"command\"";

// Answers requests from `in` until it ends, then waits for every answer still due. A line that
// is not a request is answered with kMalformedRequest (its content is never repeated: it may
// hold a password). Blank lines are skipped.
void serve_lines(const Dispatcher& dispatcher, std::istream& in, std::ostream& out);

// A save dialog that answers the file of `file_name` in `folder`, or that the user cancelled
// when no folder is given.
std::shared_ptr<SaveDialog> folder_save_dialog(std::optional<std::filesystem::path> folder);

}  // namespace quillmere::app::ipc
