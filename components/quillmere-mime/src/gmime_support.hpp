#pragma once

// Owners for GMime objects and the one library initialisation of the process.

#include <gmime/gmime.h>

#include <memory>

namespace quillmere::mime::detail {

// Initialises GMime once per process; every entry point calls it first.
void ensure_gmime();

struct GObjectUnref {
    void operator()(void* object) const {
        if (object != nullptr)
            g_object_unref(object);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;

struct AddressListUnref {
    void operator()(InternetAddressList* list) const {
        if (list != nullptr)
            g_object_unref(list);
    }
};

struct ReferencesFree {
    void operator()(GMimeReferences* refs) const { g_mime_references_free(refs); }
};
using ReferencesPtr = std::unique_ptr<GMimeReferences, ReferencesFree>;

struct DateTimeUnref {
    void operator()(GDateTime* dt) const { g_date_time_unref(dt); }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeUnref>;

struct ParserOptionsFree {
    void operator()(GMimeParserOptions* o) const { g_mime_parser_options_free(o); }
};
using ParserOptionsPtr = std::unique_ptr<GMimeParserOptions, ParserOptionsFree>;

}  // namespace quillmere::mime::detail
