#include "quillmere/contracts/ipc/migration_failure.hpp"

#include <fmt/format.h>

namespace quillmere::contracts::ipc {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string MigrationFailure::text() const {
    return std::visit(
        Overloaded{
            [](const Provider& p) { return p.error.message(); },
            [](const Unavailable& u) {
                return fmt::format("Migration journal is unavailable: {}", u.cause);
            },
            [](const WorkerStopped&) { return std::string("Migration worker stopped"); },
            [](const Other& o) { return o.text; },
        },
        value_);
}

CoreError to_core_error(MigrationFailure failure) {
    if (auto* p = std::get_if<MigrationFailure::Provider>(&failure.value())) {
        return CoreError::from_provider(p->error);
    }
    return CoreError::protocol(failure.text());
}

}  // namespace quillmere::contracts::ipc
