// Reading the catalogue's URL-encoded key/value texts.
//
// The catalogue answers with texts like "&status=ok&project=%26a%3Db": each
// key follows "?" or "&" and is followed by "=", the value runs to the next
// "&", and a value may itself be such a text (a nested record, encoded once
// more). All input is untrusted; every function returns an empty text (or -1
// for hexTodDec) on bad input and never reads outside what it is given.
//
// Stateless apart from the trace; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/util/trace.h"

namespace kelva {

// The value of `key` in `text`: found only after "?" or "&" (so "status=ok"
// has no value for "status"), keys match whole ("ab" never matches "a").
// Text, key and value are trimmed of white space. With `decode` the value is
// passed through urlDecode.
std::string getValueFromUrl(Trace& trace, std::string_view text, std::string_view key, bool decode);

// The value at a path of keys such as "/project/project-server-prefix": every
// key but the last selects a nested record (decoded once on the way in); the
// last key's value is decoded when `decode` is set. Empty path parts are
// skipped.
std::string getValueFromUrlPath(Trace& trace, std::string_view text, std::string_view path,
                                bool decode, char separator = '/');

// "+" becomes a blank and "%" with two hexadecimal digits the byte they name
// (a "%" followed by "%", or too close to the end, stays as it is). A digit
// that is not hexadecimal is traced by hexTodDec and counts as -1; the byte
// is still produced, its arithmetic kept to 8 bits.
std::string urlDecode(Trace& trace, std::string_view text);

// "0"-"9" -> 0-9, "A"-"F" / "a"-"f" -> 10-15; anything else is traced and
// gives -1.
int hexTodDec(Trace& trace, char c);

}  // namespace kelva
