// UTF-8 checks shared by every reader of text that crosses a boundary (filter
// replies, process names, files).
#ifndef KESTRUNE_KEXT_CLIENT_UTF8_H_
#define KESTRUNE_KEXT_CLIENT_UTF8_H_

#include <string>
#include <string_view>

namespace kestrune {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). The empty text is valid.
bool IsValidUtf8(std::string_view bytes);

// Returns `bytes` with each byte that is not part of a well-formed sequence
// replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view bytes);

// Returns the text of a fixed-width field: the bytes up to the first NUL, or
// all `width` bytes when there is none.
std::string_view FieldText(const char* field, size_t width);

}  // namespace kestrune

#endif  // KESTRUNE_KEXT_CLIENT_UTF8_H_
