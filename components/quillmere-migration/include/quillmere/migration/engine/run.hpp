// The run loop: works through one run a unit at a time (one inventory page or one item per
// cycle), reading the run's state before each unit, until the run is no longer running or
// waiting, or it is finished. Everything it achieves is in the journal, so it may end after
// any cycle and a later call continues from the journal alone.
#pragma once

#include <string>

#include "quillmere/migration/engine/engine_context.hpp"

namespace quillmere::migration::engine {

// Success: the run was found neither running nor waiting at the start of a cycle, or the copy
// phase found no pending item and the run was finished. An error: the start checks failed
// (plan load, a destination not of kind Tarvexo, the same mailbox on both sides), or a journal
// write, or the handling of a failed unit itself failed; the run is left as the journal has it.
EngineTask<void> run(EngineContext context, std::string run_id);

}  // namespace quillmere::migration::engine
