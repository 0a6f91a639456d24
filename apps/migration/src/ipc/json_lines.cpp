/*
 * Answers commands that arrive as JSON, one request per line, and writes each answer as one JSON
 * line under the request's id. The dispatcher answers through a callback, so answers may come out
 * in another order than the requests; the id is what pairs them. The reading loop and the
 * callbacks share one Answers record, which serialises the output and counts the calls still open.
 * After the input ends, the loop waits until that count is back at zero. The save dialog offered
 * here asks nobody: it picks a path in a given folder.
 */
#include "quillmere/app/ipc/json_lines.hpp"

#include <condition_variable>
#include <mutex>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::app::ipc {

namespace {

class FolderSaveDialog final : public SaveDialog {
  public:
    explicit FolderSaveDialog(std::optional<std::filesystem::path> folder)
        : folder_(std::move(folder)) {}
    runtime::Task<SaveChoice> choose_file(std::string file_name) override {
        // Without a folder, every request for a file reads as if the user had cancelled.
        if (!folder_)
            co_return SaveChoice{SaveChoice::Kind::Cancelled, {}};
        co_return SaveChoice{SaveChoice::Kind::Chosen,
                             std::filesystem::absolute(*folder_ / file_name).string()};
    }

  private:
    std::optional<std::filesystem::path> folder_;
};

// The answers still due, and the one writer of the output.
struct Answers {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t pending = 0;
    std::ostream* out = nullptr;

    // Both id and answer are already JSON text and are joined in unescaped: id 7 with the answer
    // {"a":1} gives {"id":7,"ok":{"a":1}}. The line is built before the lock is taken, which then
    // only keeps lines from mixing.
    void write(const std::string& id, const InvokeAnswer& answer) {
        std::string line = "{\"id\":" + id;
        line += answer ? ",\"ok\":" + *answer : ",\"error\":" + answer.error().value;
        line += "}\n";
        std::lock_guard lock(mutex);
        *out << line << std::flush;
    }
};

}  // namespace

void serve_lines(const Dispatcher& dispatcher, std::istream& in, std::ostream& out) {
    auto answers = std::make_shared<Answers>();
    answers->out = &out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        auto request = contracts::json::parse_value(line);
        std::string id = "null";
        const contracts::json::Value* command = nullptr;
        if (request && request->is_object()) {
            if (auto found = request->find("id"); found != request->end())
                id = contracts::json::to_text(*found);
            if (auto found = request->find("command");
                found != request->end() && found->is_string())
                command = &*found;
        }
        // The id stays null unless the line was an object with an "id", so even unreadable input
        // gets an answer.
        if (!command) {
            std::string text;
            contracts::json::append_string(text, kMalformedRequest);
            answers->write(id, std::unexpected(contracts::ipc::Rejection{
                                   contracts::ipc::RejectionKind::argument_failure, text}));
            continue;
        }
        contracts::json::Value args = contracts::json::Value::object();
        if (auto found = request->find("args"); found != request->end())
            args = std::move(*found);
        {
            // Counted before the call, since the callback may run before call returns; counting
            // afterwards could take the unsigned count below zero.
            std::lock_guard lock(answers->mutex);
            ++answers->pending;
        }
        dispatcher.call(command->get<std::string>(), Payload::json(std::move(args)),
                        [answers, id](InvokeAnswer answer) {
                            // write takes the same non-recursive mutex, so it must finish before
                            // the lock below. Writing first also means the count reaches zero only
                            // once the line is out.
                            answers->write(id, answer);
                            std::lock_guard lock(answers->mutex);
                            --answers->pending;
                            answers->idle.notify_all();
                        });
    }
    // The callbacks write to the caller's stream, so returning with calls open would leave them a
    // reference that may have died.
    std::unique_lock lock(answers->mutex);
    answers->idle.wait(lock, [&] { return answers->pending == 0; });
}

std::shared_ptr<SaveDialog> folder_save_dialog(std::optional<std::filesystem::path> folder) {
    return std::make_shared<FolderSaveDialog>(std::move(folder));
}

}  // namespace quillmere::app::ipc
