// Mail keywords as a JMAP destination holds them, shared by the JMAP provider and the migration's
// keyword mapping so that both follow one rule.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "quillmere/contracts/model/flags.hpp"

namespace quillmere::contracts::model {

// A keyword is 1 to 255 bytes of 0x21 to 0x7E other than ( ) { ] % * " \ and is compared
// without regard to ASCII letter case.
inline constexpr std::size_t kMaxMailKeywordBytes = 255;

// Whether the byte may stand in a keyword.
bool mail_keyword_byte(unsigned char c);
// Whether the whole name is a keyword of that syntax.
bool is_mail_keyword(std::string_view name);

// The keyword that stands for each system flag, lower-cased, in the order of Flags' members.
struct FlagKeyword {
    bool Flags::*flag;
    std::string_view keyword;
};
inline constexpr std::array<FlagKeyword, 7> kFlagKeywords = {{
    {&Flags::seen, "$seen"},
    {&Flags::flagged, "$flagged"},
    {&Flags::answered, "$answered"},
    {&Flags::forwarded, "$forwarded"},
    {&Flags::draft, "$draft"},
    {&Flags::deleted, "$qm_deleted"},
    {&Flags::junk, "$junk"},
}};

}  // namespace quillmere::contracts::model
