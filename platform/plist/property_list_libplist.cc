// XML property lists through libplist. libplist trusts its input more than a
// root process may: a NUL byte inside a string aborts the process when the
// string is fetched, and its writer and its free recurse, so a deep enough
// nesting overflows the stack. Every document therefore passes a scan before
// the parser sees it, and values are copied out with explicit lengths.

#include <ctype.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>
#include <vector>

#include "platform/plist/property_list.h"

namespace kestrune {
namespace {

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

bool IsContainerName(std::string_view body, size_t pos) {
  for (std::string_view name : {std::string_view("dict"), std::string_view("array")}) {
    if (body.compare(pos, name.size(), name) == 0 &&
        (pos + name.size() >= body.size() || !IsNameChar(body[pos + name.size()]))) {
      return true;
    }
  }
  return false;
}

// Counts every "<dict" or "<array" start tag in body[from, to) that is not an
// empty element; used for the insides of markup where a conforming parser
// sees no tags (comments, CDATA, processing instructions, declarations, the
// attributes of a tag), so that a parser which saw them anyway could never be
// deeper than the count.
int CountOpenings(std::string_view body, size_t from, size_t to) {
  int n = 0;
  for (size_t i = from; i + 1 < to; ++i) {
    if (body[i] == '<' && IsContainerName(body, i + 1)) ++n;
  }
  return n;
}

// True when the text holds a character reference to NUL ("&#0;",
// "&#x0000;"), which the parser would expand into a string.
bool HasNulReference(std::string_view body) {
  const size_t n = body.size();
  for (size_t i = body.find("&#"); i != std::string_view::npos; i = body.find("&#", i + 1)) {
    size_t j = i + 2;
    bool hex = j < n && (body[j] == 'x' || body[j] == 'X');
    if (hex) ++j;
    size_t digits = 0;
    bool nonzero = false;
    while (j < n && (isdigit(static_cast<unsigned char>(body[j])) ||
                     (hex && isxdigit(static_cast<unsigned char>(body[j]))))) {
      nonzero |= body[j] != '0';
      ++digits;
      ++j;
    }
    if (digits > 0 && !nonzero) return true;
  }
  return false;
}

// The end (one past the ">") of the tag or declaration that starts at
// body[from], skipping quoted text, and for a declaration its bracketed
// internal subset; npos when it does not end. Of the ends a parser might
// take this is the last one, so nothing a parser sees as content is taken
// for markup here.
size_t MarkupEnd(std::string_view body, size_t from, bool declaration) {
  char quote = 0;
  int brackets = 0;
  for (size_t i = from + 1; i < body.size(); ++i) {
    char c = body[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (declaration && c == '[') {
      ++brackets;
    } else if (declaration && c == ']' && brackets > 0) {
      --brackets;
    } else if (c == '>' && brackets == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The scan before parsing: refuses a NUL byte (also as a character
// reference, which libplist expands into the string) and anything the
// parser could nest deeper than kPlistMaxDepth arrays and dictionaries.
//
// It follows the document as a parser does: comments, CDATA sections,
// processing instructions and declarations (DOCTYPE) are opaque, and so are
// the insides of tags; an end tag closes an element only when it names the
// innermost open one. It errs on the side of counting too deep: a container
// start tag inside opaque markup counts as open for good, and an end tag that
// does not match closes nothing. No valid property list nests other elements
// inside its leaves, so the whole nesting (the root element and a leaf
// included) is bounded as well, which keeps the scan's own stack small.
bool SafeToParse(std::string_view body) {
  if (memchr(body.data(), '\0', body.size()) != nullptr) return false;
  if (HasNulReference(body)) return false;
  constexpr size_t kMaxElements = kPlistMaxDepth + 2;
  std::vector<std::string_view> open;  // names of the open elements, outermost first
  int containers = 0;                  // arrays and dictionaries among them
  int phantom = 0;                     // container tags seen inside opaque markup
  auto too_deep = [&] { return containers + phantom > kPlistMaxDepth; };
  const size_t n = body.size();
  for (size_t i = body.find('<'); i != std::string_view::npos; i = body.find('<', i)) {
    std::string_view rest = body.substr(i);
    size_t end = std::string_view::npos;  // one past the construct
    size_t inside = i + 1;                // where its opaque part starts
    if (rest.starts_with("<!--")) {
      size_t e = body.find("-->", i + 4);
      if (e != std::string_view::npos) end = e + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      size_t e = body.find("]]>", i + 9);
      if (e != std::string_view::npos) end = e + 3;
    } else if (rest.starts_with("<?")) {
      size_t e = body.find("?>", i + 2);
      if (e != std::string_view::npos) end = e + 2;
    } else if (rest.starts_with("<!")) {
      end = MarkupEnd(body, i, /*declaration=*/true);
    } else if (rest.starts_with("</")) {
      size_t j = i + 2;
      while (j < n && IsNameChar(body[j])) ++j;
      std::string_view name = body.substr(i + 2, j - (i + 2));
      end = MarkupEnd(body, i, false);
      inside = j;
      if (!name.empty() && !open.empty() && open.back() == name) {
        open.pop_back();
        if (name == "array" || name == "dict") --containers;
      }
    } else if (i + 1 < n && IsNameChar(body[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsNameChar(body[j])) ++j;
      std::string_view name = body.substr(i + 1, j - (i + 1));
      end = MarkupEnd(body, i, false);
      inside = j;
      bool empty = end != std::string_view::npos && body[end - 2] == '/';
      if (!empty) {
        open.push_back(name);
        if (name == "array" || name == "dict") ++containers;
        if (open.size() > kMaxElements) return false;
      }
    } else {
      ++i;  // a "<" that starts no markup
      continue;
    }
    phantom += CountOpenings(body, inside, end == std::string_view::npos ? n : end);
    if (too_deep()) return false;
    if (end == std::string_view::npos) return true;  // unterminated: the parser fails
    i = end;
  }
  return true;
}

// libplist tree to value, depth-limited so that the copy cannot recurse
// without bound even if the scan above were wrong.
PlistRef FromNode(plist_t node, int depth) {
  if (depth > kPlistMaxDepth + 1) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      PlistRef dict = Plist::NewDictionary();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (it == nullptr) return nullptr;
      PlistRef result = dict;
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (value == nullptr) {
          free(key);
          break;
        }
        PlistRef v = FromNode(value, depth + 1);
        std::string k = key != nullptr ? key : "";
        free(key);
        if (v == nullptr || !IsValidUtf8(k)) {
          result = nullptr;
          break;
        }
        dict->Set(std::move(k), std::move(v));
      }
      free(it);
      return result;
    }
    case PLIST_ARRAY: {
      PlistRef array = Plist::NewArray();
      uint32_t count = plist_array_get_size(node);
      for (uint32_t i = 0; i < count; ++i) {
        PlistRef v = FromNode(plist_array_get_item(node, i), depth + 1);
        if (v == nullptr) return nullptr;
        array->Append(std::move(v));
      }
      return array;
    }
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      if (p == nullptr) return nullptr;
      std::string s(p, len);
      if (s.find('\0') != std::string::npos || !IsValidUtf8(s)) return nullptr;
      return Plist::NewString(std::move(s));
    }
    case PLIST_UINT: {
      // libplist keeps every XML integer in 64 bits; a negative one reads
      // back as its two's complement, one above INT64_MAX is marked by its
      // 16-byte length in the binary form only, so the value decides.
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return Plist::NewInteger(static_cast<int64_t>(v));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Plist::NewReal(d);
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Plist::NewBoolean(b != 0);
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      return Plist::NewData(p != nullptr ? std::string(p, len) : std::string());
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Plist::NewDate(sec + usec / 1e6);
    }
    default:
      return nullptr;
  }
}

// Value to libplist tree; null on failure (too deep, not UTF-8).
plist_t ToNode(const Plist& v, int depth) {
  if (depth > kPlistMaxDepth) return nullptr;
  switch (v.type()) {
    case Plist::Type::kDictionary: {
      plist_t dict = plist_new_dict();
      for (const auto& [key, value] : v.dictionary()) {
        plist_t child = IsValidUtf8(key) && key.find('\0') == std::string::npos
                            ? ToNode(*value, depth + 1)
                            : nullptr;
        if (child == nullptr) {
          plist_free(dict);
          return nullptr;
        }
        plist_dict_set_item(dict, key.c_str(), child);
      }
      return dict;
    }
    case Plist::Type::kArray: {
      plist_t array = plist_new_array();
      for (const auto& item : v.array()) {
        plist_t child = ToNode(*item, depth + 1);
        if (child == nullptr) {
          plist_free(array);
          return nullptr;
        }
        plist_array_append_item(array, child);
      }
      return array;
    }
    case Plist::Type::kString: {
      const std::string& s = v.string_value();
      if (!IsValidUtf8(s) || s.find('\0') != std::string::npos) return nullptr;
      return plist_new_string(s.c_str());
    }
    case Plist::Type::kInteger:
      return plist_new_uint(v.integer_bits());
    case Plist::Type::kReal:
      return plist_new_real(v.real_value());
    case Plist::Type::kBoolean:
      return plist_new_bool(v.boolean_value() ? 1 : 0);
    case Plist::Type::kData:
      return plist_new_data(v.data_value().data(), v.data_value().size());
    case Plist::Type::kDate: {
      double s = v.real_value();
      int32_t sec = static_cast<int32_t>(s);
      return plist_new_date(sec, static_cast<int32_t>((s - sec) * 1e6));
    }
  }
  return nullptr;
}

class LibplistService : public PropertyListService {
 public:
  bool CFPropertyListCreateData(const Plist& list, std::string* xml) override {
    xml->clear();
    plist_t node = ToNode(list, 1);
    if (node == nullptr) return false;
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_xml(node, &out, &len);
    plist_free(node);
    if (out == nullptr) return false;
    xml->assign(out, len);
    plist_to_xml_free(out);
    return true;
  }

  PlistRef CFPropertyListCreateWithData(std::string_view bytes) override {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (bytes.starts_with("bplist")) return nullptr;
    if (bytes.empty() || bytes.size() > UINT32_MAX || !SafeToParse(bytes)) return nullptr;
    plist_t node = nullptr;
    plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    if (node == nullptr) return nullptr;
    PlistRef value = FromNode(node, 1);
    plist_free(node);
    return value;
  }
};

}  // namespace

PropertyListService* DefaultPropertyListService() {
  static LibplistService service;
  return &service;
}

}  // namespace kestrune
