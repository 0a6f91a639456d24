// Where the rounds over the listed folders stand, kept with the run.
#include "journal/codec.hpp"
#include "journal/operations.hpp"
#include "journal/support.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;

// The new record replaces the stored one whole, as one JSON text, so a caller passes everything
// that must outlast the present attempt.
Result<void> store_rounds(sqlite::Connection& conn, const std::string& run_id,
                          const RoundsRecord& rounds) {
    return execute(conn, "UPDATE runs SET rounds=?2 WHERE id=?1", run_id,
                   codec::write_rounds(rounds));
}

Result<std::optional<RoundsRecord>> load_rounds(sqlite::Connection& conn,
                                                const std::string& run_id) {
    QM_TRY(auto text, select_one(conn, "SELECT rounds FROM runs WHERE id=?1",
                                 sqlite::columns<std::optional<std::string>>, run_id));
    // A NULL column is no error: it gives an empty optional, while text that does not parse fails
    // the call, so the two stay apart.
    if (!text)
        return std::optional<RoundsRecord>();
    QM_TRY(auto rounds, codec::parse_rounds(*text));
    return std::optional(std::move(rounds));
}

}  // namespace quillmere::migration::journal::ops
