// The property-list value model. Type errors in the accessors are programming
// errors of the caller (the helper channel checks every type before it asks),
// so they abort rather than return a value that could be mistaken for data.

#include "platform/plist/property_list.h"

#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

namespace kestrune {
namespace {

[[noreturn]] void TypeError(const char* op) {
  fprintf(stderr, "Plist::%s: wrong property-list type\n", op);
  abort();
}

}  // namespace

PlistRef Plist::NewDictionary() { return PlistRef(new Plist(Type::kDictionary)); }
PlistRef Plist::NewArray() { return PlistRef(new Plist(Type::kArray)); }

PlistRef Plist::NewDictionary(Dictionary entries) {
  PlistRef d = NewDictionary();
  d->dict_ = std::move(entries);
  return d;
}

PlistRef Plist::NewArray(Array items) {
  PlistRef a = NewArray();
  a->array_ = std::move(items);
  return a;
}

PlistRef Plist::NewString(std::string utf8) {
  PlistRef p(new Plist(Type::kString));
  p->bytes_ = std::move(utf8);
  return p;
}

PlistRef Plist::NewInteger(int64_t value) {
  PlistRef p(new Plist(Type::kInteger));
  p->int_ = value;
  return p;
}

PlistRef Plist::NewUnsignedInteger(uint64_t value) {
  PlistRef p(new Plist(Type::kInteger));
  p->int_ = static_cast<int64_t>(value);
  p->big_unsigned_ = value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return p;
}

PlistRef Plist::NewReal(double value) {
  PlistRef p(new Plist(Type::kReal));
  p->real_ = value;
  return p;
}

PlistRef Plist::NewBoolean(bool value) {
  PlistRef p(new Plist(Type::kBoolean));
  p->bool_ = value;
  return p;
}

PlistRef Plist::NewData(std::string bytes) {
  PlistRef p(new Plist(Type::kData));
  p->bytes_ = std::move(bytes);
  return p;
}

PlistRef Plist::NewDate(double seconds) {
  PlistRef p(new Plist(Type::kDate));
  p->real_ = seconds;
  return p;
}

PlistRef Plist::Find(std::string_view key) const {
  if (type_ != Type::kDictionary) return nullptr;
  auto it = dict_.find(std::string(key));
  return it == dict_.end() ? nullptr : it->second;
}

PlistRef Plist::Get(std::string_view key) const {
  if (type_ != Type::kDictionary) TypeError("Get");
  auto it = dict_.find(std::string(key));
  return it == dict_.end() ? nullptr : it->second;
}

void Plist::Set(std::string key, PlistRef value) {
  if (type_ != Type::kDictionary || value == nullptr) TypeError("Set");
  dict_[std::move(key)] = std::move(value);
}

const Plist::Dictionary& Plist::dictionary() const {
  if (type_ != Type::kDictionary) TypeError("dictionary");
  return dict_;
}

PlistRef Plist::MutableCopy() const {
  if (type_ != Type::kDictionary) TypeError("MutableCopy");
  PlistRef copy = NewDictionary();
  copy->dict_ = dict_;
  return copy;
}

const Plist::Array& Plist::array() const {
  if (type_ != Type::kArray) TypeError("array");
  return array_;
}

void Plist::Append(PlistRef value) {
  if (type_ != Type::kArray || value == nullptr) TypeError("Append");
  array_.push_back(std::move(value));
}

const std::string& Plist::string_value() const {
  if (type_ != Type::kString) TypeError("string_value");
  return bytes_;
}

const std::string& Plist::data_value() const {
  if (type_ != Type::kData) TypeError("data_value");
  return bytes_;
}

bool Plist::boolean_value() const {
  if (type_ != Type::kBoolean) TypeError("boolean_value");
  return bool_;
}

double Plist::real_value() const {
  if (type_ == Type::kInteger) {
    return big_unsigned_ ? static_cast<double>(static_cast<uint64_t>(int_)) : static_cast<double>(int_);
  }
  if (type_ != Type::kReal && type_ != Type::kDate) TypeError("real_value");
  return real_;
}

bool Plist::GetSInt64(int64_t* out) const {
  if (type_ != Type::kInteger || big_unsigned_) return false;
  *out = int_;
  return true;
}

bool Plist::GetSInt32(int32_t* out) const {
  if (type_ == Type::kInteger) {
    if (big_unsigned_ || int_ < std::numeric_limits<int32_t>::min() ||
        int_ > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    *out = static_cast<int32_t>(int_);
    return true;
  }
  if (type_ == Type::kReal) {
    if (!std::isfinite(real_) || real_ != std::trunc(real_) || real_ < -2147483648.0 ||
        real_ > 2147483647.0) {
      return false;
    }
    *out = static_cast<int32_t>(real_);
    return true;
  }
  return false;
}

size_t Plist::Utf16Length() const {
  if (type_ != Type::kString) TypeError("Utf16Length");
  // Every code point is one UTF-16 unit, those above U+FFFF two. Strings are
  // valid UTF-8 (the reader refuses others): count lead bytes, and one more
  // for each four-byte sequence.
  size_t n = 0;
  for (unsigned char c : bytes_) {
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

bool Plist::Equals(const Plist& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::kDictionary:
      if (dict_.size() != other.dict_.size()) return false;
      for (auto a = dict_.begin(), b = other.dict_.begin(); a != dict_.end(); ++a, ++b) {
        if (a->first != b->first || !a->second->Equals(*b->second)) return false;
      }
      return true;
    case Type::kArray:
      if (array_.size() != other.array_.size()) return false;
      for (size_t i = 0; i < array_.size(); ++i) {
        if (!array_[i]->Equals(*other.array_[i])) return false;
      }
      return true;
    case Type::kString:
    case Type::kData:
      return bytes_ == other.bytes_;
    case Type::kInteger:
      return int_ == other.int_ && big_unsigned_ == other.big_unsigned_;
    case Type::kReal:
    case Type::kDate:
      return real_ == other.real_;
    case Type::kBoolean:
      return bool_ == other.bool_;
  }
  return false;
}

}  // namespace kestrune
