#include "lab/trace/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace lab::json {

namespace {

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    std::size_t n;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would
    // start values past U+10FFFF, so they are not accepted as lead bytes. Continuation bytes
    // (0x80..0xBF) fall to the else branch as well.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07u;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // Catches the overlong forms that the lead-byte ranges let through: E0 80 80 decodes to 0,
    // which is under 0x800, so it gives 0. It also rejects surrogates, such as ED A0 80, which
    // decodes to 0xD800.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

}  // namespace

std::string Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char buf[8];
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (std::size_t n = Utf8SequenceLength(text, i); n != 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        }
    }
    out.push_back('"');
    return out;
}

std::string Number(double value) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    // std::to_chars without a format gives the shortest text that reads back to the same double;
    // for example, 0.1 is written as 0.1.
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

// Appends without looking for an existing key, so setting a key twice keeps both members in order,
// and Get then returns the first. On a value that is neither null nor an object, std::get throws
// std::bad_variant_access.
Value& Value::Set(std::string key, Value value) {
    if (IsNull()) v_ = Object{};
    std::get<Object>(v_).emplace_back(std::move(key), std::move(value));
    return *this;
}

Value& Value::Push(Value value) {
    if (IsNull()) v_ = Array{};
    std::get<Array>(v_).push_back(std::move(value));
    return *this;
}

const Value* Value::Get(std::string_view key) const {
    const Object* o = AsObject();
    if (o == nullptr) return nullptr;
    for (const auto& [k, v] : *o) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::optional<std::int64_t> Value::AsInteger() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
        if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
        return std::nullopt;
    }
    if (const auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
    return std::nullopt;
}

// Unlike AsInteger, a bool gives nullopt here. Integers beyond 2^53 may round in the conversion.
std::optional<double> Value::AsDouble() const {
    if (const auto* d = std::get_if<double>(&v_)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
    return std::nullopt;
}

std::string Value::Serialize() const {
    std::string out;
    SerializeTo(out);
    return out;
}

// Writes with no whitespace, and writes object members in insertion order.
void Value::SerializeTo(std::string& out) const {
    if (std::holds_alternative<std::monostate>(v_)) {
        out += "null";
    } else if (const bool* b = std::get_if<bool>(&v_)) {
        out += *b ? "true" : "false";
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) {
        out += std::to_string(*i);
    } else if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v_)) {
        out += std::to_string(*u);
    } else if (const double* d = std::get_if<double>(&v_)) {
        out += Number(*d);
    } else if (const std::string* s = std::get_if<std::string>(&v_)) {
        out += Quote(*s);
    } else if (const Array* a = std::get_if<Array>(&v_)) {
        out.push_back('[');
        for (std::size_t k = 0; k < a->size(); ++k) {
            if (k != 0) out.push_back(',');
            (*a)[k].SerializeTo(out);
        }
        out.push_back(']');
    } else if (const Object* o = std::get_if<Object>(&v_)) {
        out.push_back('{');
        for (std::size_t k = 0; k < o->size(); ++k) {
            if (k != 0) out.push_back(',');
            out += Quote((*o)[k].first);
            out.push_back(':');
            (*o)[k].second.SerializeTo(out);
        }
        out.push_back('}');
    }
}

}  // namespace lab::json
