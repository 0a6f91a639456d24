// export_report: the run's report, the save dialog's choice and a file that is replaced whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "quillmere/app/commands/commands.hpp"
#include "quillmere/app/errors/to_core_error.hpp"
#include "quillmere/contracts/migration/records_json.hpp"
#include "quillmere/core/tasks/store_tasks.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"

namespace quillmere::app {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A file: URL (empty or "localhost" host) or an absolute path; nothing else is a local file.
std::optional<std::filesystem::path> local_file_path(std::string_view location) {
    constexpr std::string_view kFileScheme = "file://";
    if (location.size() > kFileScheme.size() &&
        location.substr(0, kFileScheme.size()) == kFileScheme) {
        std::string_view rest = location.substr(kFileScheme.size());
        if (rest.substr(0, 9) == "localhost")
            rest.remove_prefix(9);
        if (rest.empty() || rest.front() != '/' || rest.find_first_of("?#") != rest.npos)
            return std::nullopt;
        std::string decoded;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '%') {
                decoded += rest[i];
                continue;
            }
            if (i + 2 >= rest.size() || hex_value(rest[i + 1]) < 0 || hex_value(rest[i + 2]) < 0)
                return std::nullopt;
            const char byte =
                static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            if (byte == '\0' || byte == '/')
                return std::nullopt;
            decoded += byte;
            i += 2;
        }
        return std::filesystem::path(decoded);
    }
    if (location.empty() || location.front() != '/')
        return std::nullopt;
    return std::filesystem::path(location);
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

}  // namespace

std::expected<void, std::error_code> write_file_replacing(const std::filesystem::path& path,
                                                          const std::string& text) {
    const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
    // Appended rather than "." + name: GCC 12 warns about that insert (-Wrestrict) in Release.
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    std::string temp = (dir / name).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return std::unexpected(last_error());
    auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(error);
    };
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(last_error());
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        return fail(last_error());
    if (::close(fd) != 0) {
        auto error = last_error();
        ::unlink(temp.c_str());
        return std::unexpected(error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto error = last_error();
        ::unlink(temp.c_str());
        return std::unexpected(error);
    }
    // The rename itself reaches the disk with the directory.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

CommandTask<bool> export_report(ipc::AppHandle app, ServiceHandle service, std::string id) {
    auto report = co_await service->journal().report(std::move(id));
    if (!report)
        co_return std::unexpected(errors::to_core_error(report.error()));
    std::string text = contracts::migration::write_report_indented(*report);

    auto dialog = app.save_dialog;
    if (!dialog)
        co_return std::unexpected(core::protocol_error(kSaveDialogClosed));
    ipc::SaveChoice choice = co_await dialog->choose_file(std::string(kReportFileName));
    switch (choice.kind) {
        case ipc::SaveChoice::Kind::Closed:
            co_return std::unexpected(core::protocol_error(kSaveDialogClosed));
        case ipc::SaveChoice::Kind::Cancelled:
            co_return false;
        case ipc::SaveChoice::Kind::Chosen:
            break;
    }
    auto path = local_file_path(choice.location);
    if (!path)
        co_return std::unexpected(core::protocol_error(kChooseLocalFile));

    auto job = [path = std::move(*path), text = std::move(text)] {
        return write_file_replacing(path, text);
    };
    auto written = co_await runtime::spawn_blocking(app.runtime->blocking(), std::move(job));
    if (!written)
        co_return std::unexpected(core::protocol_error(core::tasks::kReportWorkerStopped));
    if (!*written)
        co_return std::unexpected(core::protocol_error(kReportNotSaved));
    co_return true;
}

}  // namespace quillmere::app
