#pragma once
// Value: the one dynamic value type that crosses a wire, a settings file or the
// JavaScript boundary (the platform's dictionaries, arrays, numbers, texts and
// data). Integers and reals are kept apart because receivers read property
// lists by type; dictionaries keep insertion order so that what we write is
// what a person reading a capture expects.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kx {

class Value;
using Bytes = std::vector<uint8_t>;
using Array = std::vector<Value>;

struct Date {
  double secondsSince1970 = 0;
  bool operator==(const Date&) const = default;
};

// Insertion-ordered map of text keys. Lookups are linear: the dictionaries we
// handle are small (message heads, frames, settings), and order matters more.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;
  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);
  // From entries whose keys are already unique (the decoders check them with
  // an index of their own), without the linear lookup of set() per key, which
  // would make a received dictionary of n keys cost n² comparisons.
  static Dictionary fromUniqueEntries(std::vector<Entry> entries);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key in place, or appends.
  void set(std::string key, Value value);
  bool erase(std::string_view key);
  Value& operator[](std::string_view key);  // appends null when missing
  const Value& at(std::string_view key) const;  // null value when missing

  size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  std::vector<Entry>::iterator begin();
  std::vector<Entry>::iterator end();
  bool operator==(const Dictionary& other) const;

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Type { Null, Bool, Integer, Real, String, Bytes, Date, Array, Dictionary };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(unsigned i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t(i)) {}
  Value(unsigned long i) : v_(int64_t(i)) {}
  Value(unsigned long long i) : v_(int64_t(i)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(double{d}) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isReal() const { return type() == Type::Real; }
  bool isNumber() const { return isInteger() || isReal() || isBool(); }
  bool isString() const { return type() == Type::String; }
  bool isBytes() const { return type() == Type::Bytes; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Typed access; null when the value holds another type.
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const int64_t* asInteger() const { return std::get_if<int64_t>(&v_); }
  const double* asReal() const { return std::get_if<double>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Bytes* asBytes() const { return std::get_if<Bytes>(&v_); }
  const Date* asDate() const { return std::get_if<Date>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&v_); }
  Array* asArray() { return std::get_if<Array>(&v_); }
  Dictionary* asDictionary() { return std::get_if<Dictionary>(&v_); }

  // The platform's lenient conversions: numbers convert, texts are read by
  // their leading number (integerValue/doubleValue/boolValue), anything else is 0.
  int64_t integerValue() const;
  double doubleValue() const;
  bool boolValue() const;
  // A number or text as text (stringValue); empty for other types.
  std::string stringValue() const;

  // Dictionary lookup; a null value when this is not a dictionary or the key is missing.
  const Value& operator[](std::string_view key) const;
  // The "%@" text, as the platform prints the same object.
  std::string description() const;

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  static const Value& null();

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, Date, Array, Dictionary> v_;
};

// Defined here, where Value is complete.
inline size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline std::vector<Dictionary::Entry>::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline std::vector<Dictionary::Entry>::const_iterator Dictionary::end() const { return entries_.end(); }
inline std::vector<Dictionary::Entry>::iterator Dictionary::begin() { return entries_.begin(); }
inline std::vector<Dictionary::Entry>::iterator Dictionary::end() { return entries_.end(); }

// Leading-number parsing as the platform's text does it: skips leading white
// space, reads an optional sign and digits, stops at the first other character;
// 0 when there is no number. Integers saturate instead of wrapping.
int64_t leadingInteger(std::string_view text);
double leadingDouble(std::string_view text);
bool leadingBool(std::string_view text);

}  // namespace kx
