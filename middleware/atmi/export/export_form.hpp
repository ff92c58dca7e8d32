// export_form.hpp - the JSON export form of typed buffers, shared by the
// top-level tpexport/tpimport and the UBF/VIEW field mapping.
//
//   {"buftype": "UBF", "version": 1, "subtype": "...", "data": ..., "callinfo": {...}}
//
// data: STRING/JSON a JSON string ({"base64": ...} when the bytes are not
// UTF-8), CARRAY/X_OCTET Base64, UBF an object of field name -> list of
// occurrences, VIEW an object of field name -> list of occurrences.
// Written and read directly as text (json_text.hpp). A key given twice in
// one object is refused on import.
#pragma once

#include "export/json_text.hpp"

#include <string>

namespace orv::atmi {

constexpr int k_export_version = 1;

// A typed buffer (len as for buffer_payload_len) as an export object.
bool export_buffer(char *buf, long len, JsonOut &out, int depth);
// A new typed buffer from the export object that comes next; *olen its length.
bool import_buffer(JsonIn &in, char **obuf, long *olen, int depth);

// The fields of a UBF (typed buffer or an embedded image) as an object.
bool export_ubf_fields(char *ub, JsonOut &out, int depth);
// Add the fields of the object that comes next to the UBF typed buffer
// *ub, which may move as it grows.
bool import_ubf_fields(JsonIn &in, char **ub, int depth);

// The fields of a view record as an object, and back into a record that
// holds the view's NULL values.
bool export_view(char *cstruct, const char *view, JsonOut &out);
bool import_view(JsonIn &in, char *cstruct, const char *view);

// Text as a JSON value: a string when it is UTF-8, else {"base64": ...}.
void text_to_json(const char *s, size_t n, JsonOut &out);
// The bytes of such a value that comes next: 1; 0 when it is neither (no
// error set: the caller says what was expected); -1 when the text is
// malformed (refused).
int json_to_text(JsonIn &in, std::string &out);

// Set TPEINVAL with the reason an import was refused.
bool import_refused(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orv::atmi
