#pragma once

// The escapes of written iCalendar values, under the names iCalendar code uses.

#include "quillmere/contracts/support/text_escape.hpp"

namespace quillmere::ical {

using contracts::support::CarriageReturn;
using contracts::support::escape_param_value;
using contracts::support::escape_text;

}  // namespace quillmere::ical
