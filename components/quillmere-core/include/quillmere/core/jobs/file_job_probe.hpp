#pragma once

// Told at each durable step of an export or import; crash tests stop the process there. Called
// on whichever thread runs the step.

#include <cstddef>
#include <functional>

namespace quillmere::core::jobs {

enum class FileJobPoint {
    TempWritten,   // export: the temporary file is written and flushed, not yet renamed
    Renamed,       // export: the file is under its final name, progress not yet saved
    Staged,        // import: the file's blob is written, its digest not yet saved
    Saved,         // either: the options naming the step are saved, the counts not yet
    Imported,      // import: the message is in the folder, not yet recorded
    Recorded,      // import: the job item and the options are committed
    RecordFailed,  // import: a record step failed once and is about to be tried again
};

// The index of the id or file the step belongs to.
using FileJobProbe = std::function<void(FileJobPoint point, std::size_t index)>;

}  // namespace quillmere::core::jobs
