// Property lists: the values (dictionaries, arrays, strings, numbers,
// booleans, data, dates) that CoreFoundation gives the helper channel, and
// the service that writes and reads them as XML property-list documents. The
// Linux service is libplist; FakePropertyListService wraps it for tests and
// can fail either direction.
// The fake is in property_list_fake.h (library platform_plist_testing, for tests only).
#ifndef KESTRUNE_PLATFORM_PLIST_PROPERTY_LIST_H_
#define KESTRUNE_PLATFORM_PLIST_PROPERTY_LIST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune {

class Plist;
// Property-list objects are shared and reference-counted, as CFTypeRef is; an
// object handed out through an out-parameter belongs to the caller.
using PlistRef = std::shared_ptr<Plist>;

// One property-list value. Not thread-safe: a value is used by one thread at
// a time (the helper channel never shares one).
class Plist {
 public:
  enum class Type { kDictionary, kArray, kString, kInteger, kReal, kBoolean, kData, kDate };
  using Dictionary = std::map<std::string, PlistRef>;  // keys in byte order, as CF writes them
  using Array = std::vector<PlistRef>;

  static PlistRef NewDictionary();
  static PlistRef NewDictionary(Dictionary entries);
  static PlistRef NewArray();
  static PlistRef NewArray(Array items);
  static PlistRef NewString(std::string utf8);
  static PlistRef NewInteger(int64_t value);
  // An integer above INT64_MAX, as an XML document may hold.
  static PlistRef NewUnsignedInteger(uint64_t value);
  static PlistRef NewReal(double value);
  static PlistRef NewBoolean(bool value);
  static PlistRef NewData(std::string bytes);
  // Seconds since 2001-01-01 00:00:00 UTC, as CFDate counts.
  static PlistRef NewDate(double seconds);

  Type type() const { return type_; }
  bool is_dictionary() const { return type_ == Type::kDictionary; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_integer() const { return type_ == Type::kInteger; }
  bool is_number() const { return type_ == Type::kInteger || type_ == Type::kReal; }

  // Dictionary access; calling these on another type is a programming error
  // (they abort). Get returns null for a missing key.
  PlistRef Get(std::string_view key) const;
  // The value under `key`, or null when it is missing or this is no
  // dictionary (for values read from files, whose shape is not promised).
  PlistRef Find(std::string_view key) const;
  void Set(std::string key, PlistRef value);
  const Dictionary& dictionary() const;
  // CFDictionaryCreateMutableCopy: a new dictionary holding the same values.
  PlistRef MutableCopy() const;

  // Array access (programming error on another type).
  const Array& array() const;
  void Append(PlistRef value);

  // Scalars. string_value, data_value: programming error on another type.
  const std::string& string_value() const;
  const std::string& data_value() const;
  bool boolean_value() const;
  double real_value() const;  // also of an integer; a date's seconds
  // CFNumberGetValue(kCFNumberSInt32Type): true when this is an integer that
  // fits a signed 32-bit integer (or a real with an integral value in range).
  bool GetSInt32(int32_t* out) const;
  // CFNumberGetValue(kCFNumberSInt64Type) for integers; false when the value
  // does not fit or this is not an integer.
  bool GetSInt64(int64_t* out) const;
  bool is_unsigned_above_int64() const { return big_unsigned_; }
  // An integer's value (the raw bits of one above INT64_MAX); 0 for other
  // types.
  int64_t integer_value() const { return type_ == Type::kInteger ? int_ : 0; }
  // The raw integer bits (the value for ordinary integers).
  uint64_t integer_bits() const { return static_cast<uint64_t>(int_); }
  // CFStringGetLength: the string's length in UTF-16 code units.
  size_t Utf16Length() const;

  // Structural equality (CFEqual).
  bool Equals(const Plist& other) const;
  bool operator==(const Plist& other) const { return Equals(other); }

 private:
  explicit Plist(Type t) : type_(t) {}
  Type type_;
  int64_t int_ = 0;
  bool big_unsigned_ = false;
  double real_ = 0;
  bool bool_ = false;
  std::string bytes_;  // string (UTF-8) or data
  Dictionary dict_;
  Array array_;
};

// Deepest nesting of arrays and dictionaries the reader accepts: a deeper
// document is refused before the parser sees it.
inline constexpr int kPlistMaxDepth = 64;

class PropertyListService {
 public:
  virtual ~PropertyListService() = default;

  // CFPropertyListCreateData(kCFPropertyListXMLFormat_v1_0): writes `list` as
  // an XML property-list document into *xml (replaced). Returns false (and
  // leaves *xml empty) when it cannot be written (nesting deeper than
  // kPlistMaxDepth, a string that is not UTF-8). Thread-safe.
  virtual bool CFPropertyListCreateData(const Plist& list, std::string* xml) = 0;

  // CFPropertyListCreateWithData for XML documents only: parses `bytes` in
  // place (no copy). Returns a new value owned by the caller, or null when the
  // bytes are no readable XML property list: binary lists, a NUL byte, nesting
  // deeper than kPlistMaxDepth, strings that are not UTF-8, unknown elements.
  // A leading UTF-8 byte-order mark is skipped. Thread-safe.
  virtual PlistRef CFPropertyListCreateWithData(std::string_view bytes) = 0;
};

// The libplist service. Lives for the life of the process; thread-safe.
PropertyListService* DefaultPropertyListService();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_PLIST_PROPERTY_LIST_H_
