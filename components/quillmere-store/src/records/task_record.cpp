/*
 * Turns tasks and their status into JSON text and back through the shared JSON codecs.
 * write_task_status maps a status to its name, and both the standalone string and the object field
 * append through it.
 */
#include "quillmere/store/records/task_record.hpp"

namespace quillmere::store::records {

StoreResult<std::string> Task::to_json() const {
    return lib::record_to_json(*this);
}

std::expected<Task, contracts::json::Error> Task::from_json(std::string_view text) {
    return contracts::json::from_json<Task>(text);
}

}  // namespace quillmere::store::records

namespace quillmere::store::lib {

StoreResult<std::string> task_status_to_json(records::TaskStatus status) {
    std::string out;
    out.reserve(128);
    write_task_status(status, out);
    return out;
}

void write_task_status(records::TaskStatus status, std::string& out) {
    cj::append_string(out, cj::Codec<records::TaskStatus>::enumeration.name_of(status));
}

std::expected<records::TaskStatus, ReadError> task_status_from_json(cj::Reader& reader) {
    return cj::read<records::TaskStatus>(reader);
}

void write_status_field(ObjectWriter& w, records::TaskStatus status) {
    // The value is appended straight to the writer's buffer, so its key has to be written just
    // before it.
    write_map_key(w, "status");
    write_task_status(status, w.buffer());
}

}  // namespace quillmere::store::lib
