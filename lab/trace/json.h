// A small JSON layer for the lab's machine-readable output: the timeline
// writer and the console's answers.
//
// `Quote` turns any byte string into a JSON string literal: quotes, backslashes
// and control characters are escaped, well-formed UTF-8 passes through, and
// every byte that is not part of well-formed UTF-8 (an SSID is any 32 bytes)
// is written as the code point of the same number (\u0080 .. \u00ff), so the
// output is always valid JSON that any parser accepts.
//
// `Value` is a JSON value (null, bool, integer, number, string, array,
// object with its keys in insertion order) with a compact serializer. Numbers
// that JSON cannot hold (NaN, infinities) are written as null.
#ifndef MIREL_LAB_TRACE_JSON_H
#define MIREL_LAB_TRACE_JSON_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lab::json {

std::string Quote(std::string_view text);
// A double in its shortest exact form, or "null" when it is not finite.
std::string Number(double value);

class Value {
  public:
    using Array = std::vector<Value>;
    using Object = std::vector<std::pair<std::string, Value>>;

    Value() = default;  // null
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
    Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
    Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    static Value MakeObject() { return Value(Object{}); }
    static Value MakeArray() { return Value(Array{}); }

    bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool IsObject() const { return std::holds_alternative<Object>(v_); }
    bool IsArray() const { return std::holds_alternative<Array>(v_); }
    // Adds a member to an object (a null value becomes an object first).
    Value& Set(std::string key, Value value);
    // Appends to an array (a null value becomes an array first).
    Value& Push(Value value);
    // The member `key` of an object, or nullptr.
    const Value* Get(std::string_view key) const;
    const Array* AsArray() const { return std::get_if<Array>(&v_); }
    const Object* AsObject() const { return std::get_if<Object>(&v_); }
    const std::string* AsString() const { return std::get_if<std::string>(&v_); }
    // The number a value holds: an integer (an unsigned one above 2^63 - 1
    // is not), or a bool as 0 and 1; nullopt for anything else.
    std::optional<std::int64_t> AsInteger() const;
    // Any number (integers included); nullopt for anything else.
    std::optional<double> AsDouble() const;

    std::string Serialize() const;
    void SerializeTo(std::string& out) const;

  private:
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

}  // namespace lab::json

#endif  // MIREL_LAB_TRACE_JSON_H
