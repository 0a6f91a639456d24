#pragma once

// The engine's content readers over the program's format libraries.

#include <memory>

#include "quillmere/migration/verify/content_formats.hpp"

namespace quillmere::app::formats {

// Cards and messages are read by the vCard and MIME libraries; calendar and task texts are
// refused as Unsupported until their reader is part of the program.
std::shared_ptr<const migration::verify::ContentFormats> make_content_formats();

}  // namespace quillmere::app::formats
