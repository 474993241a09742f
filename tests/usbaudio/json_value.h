// A small JSON reader for the tests: the fixtures' facts and the machine tool's
// report. Numbers are kept as doubles (every value here is an integer well
// inside their exact range); a malformed text gives a null value.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ua::test {

// Reads a JSON text into a tree of values by recursive descent. One cursor is passed by reference
// through the private readers, each of which leaves it just behind what it consumed, and parse
// accepts the result only if the cursor ends at the end of the text. A value holds the storage of
// every kind, but only the part that matches its kind is filled. Lookups by key on a missing
// member give a null value, so callers can chain them without checks.
class Json {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    // Text left over after the value gives null. In [1 2] the array reader stops at the 2 and
    // returns null, and the cursor is still short of the end. A literal null gives the same
    // result, so callers test for the kind they expect.
    static Json parse(std::string_view text) {
        size_t at = 0;
        Json value = parseValue(text, at);
        skipSpace(text, at);
        return at == text.size() ? value : Json{};
    }

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isArray() const { return kind_ == Kind::Array; }
    bool isObject() const { return kind_ == Kind::Object; }
    double number() const { return number_; }
    long long integer() const { return static_cast<long long>(number_); }
    bool boolean() const { return boolean_; }
    const std::string& string() const { return string_; }
    const std::vector<Json>& items() const { return items_; }
    const std::map<std::string, Json>& members() const { return members_; }
    bool has(const std::string& key) const { return members_.count(key) != 0; }
    // Returns a shared static null for a missing key and for a value that is no object. The
    // reference stays valid after the call; has tells a missing member from an explicit null.
    const Json& operator[](const std::string& key) const {
        static const Json none;
        auto it = members_.find(key);
        return it == members_.end() ? none : it->second;
    }
    // Unlike the lookup by key, an index out of range throws, as does an index into anything but
    // an array.
    const Json& operator[](size_t index) const { return items_.at(index); }
    // Zero for null, numbers, strings and booleans, whose member map is empty.
    size_t size() const { return kind_ == Kind::Array ? items_.size() : members_.size(); }

    // Order matters in arrays but not in objects, because the map keeps its keys sorted.
    bool operator==(const Json& other) const {
        if (kind_ != other.kind_) return false;
        switch (kind_) {
            case Kind::Null: return true;
            case Kind::Bool: return boolean_ == other.boolean_;
            case Kind::Number: return number_ == other.number_;
            case Kind::String: return string_ == other.string_;
            case Kind::Array: return items_ == other.items_;
            case Kind::Object: return members_ == other.members_;
        }
        return false;
    }

    std::string dump() const {
        switch (kind_) {
            case Kind::Null: return "null";
            case Kind::Bool: return boolean_ ? "true" : "false";
            // Goes through integer, as std::to_string on a double would print 48000.000000.
            case Kind::Number: return std::to_string(integer());
            case Kind::String: return "\"" + string_ + "\"";
            case Kind::Array: {
                std::string out = "[";
                for (size_t i = 0; i < items_.size(); ++i) out += (i ? "," : "") + items_[i].dump();
                return out + "]";
            }
            case Kind::Object: {
                std::string out = "{";
                bool first = true;
                for (const auto& [k, v] : members_) {
                    out += (first ? "\"" : ",\"") + k + "\":" + v.dump();
                    first = false;
                }
                return out + "}";
            }
        }
        return "";
    }

private:
    // The cast matters: std::isspace is undefined for negative char values.
    static void skipSpace(std::string_view t, size_t& at) {
        while (at < t.size() && std::isspace(static_cast<unsigned char>(t[at]))) ++at;
    }
    // Moves the cursor only on a match, so the next word can be tried at the same place.
    static bool literal(std::string_view t, size_t& at, std::string_view word) {
        if (t.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }
    // Expects the cursor on the opening quote. If the closing quote is missing, the last step puts
    // the cursor one past the end, which makes parse return null: for an opening quote and two
    // letters it ends at 4, not 3.
    static std::string parseString(std::string_view t, size_t& at) {
        std::string out;
        ++at;  // opening quote
        while (at < t.size() && t[at] != '"') {
            // Skips the backslash and takes the next character as it is, so an escaped quote does
            // not end the string.
            if (t[at] == '\\' && at + 1 < t.size()) ++at;
            out += t[at++];
        }
        ++at;
        return out;
    }
    static Json parseValue(std::string_view t, size_t& at) {
        skipSpace(t, at);
        Json v;
        if (at >= t.size()) return v;
        const char c = t[at];
        if (c == '{') {
            v.kind_ = Kind::Object;
            ++at;
            skipSpace(t, at);
            // An empty object is settled before the loop, which insists on a key.
            if (at < t.size() && t[at] == '}') return ++at, v;
            while (at < t.size()) {
                skipSpace(t, at);
                if (at >= t.size() || t[at] != '"') return Json{};
                std::string key = parseString(t, at);
                skipSpace(t, at);
                if (at >= t.size() || t[at] != ':') return Json{};
                ++at;
                // A repeated key overwrites the earlier value.
                v.members_[key] = parseValue(t, at);
                skipSpace(t, at);
                if (at < t.size() && t[at] == ',') { ++at; continue; }
                if (at < t.size() && t[at] == '}') return ++at, v;
                return Json{};
            }
            return Json{};
        }
        if (c == '[') {
            v.kind_ = Kind::Array;
            ++at;
            skipSpace(t, at);
            if (at < t.size() && t[at] == ']') return ++at, v;
            while (at < t.size()) {
                v.items_.push_back(parseValue(t, at));
                skipSpace(t, at);
                if (at < t.size() && t[at] == ',') { ++at; continue; }
                if (at < t.size() && t[at] == ']') return ++at, v;
                return Json{};
            }
            return Json{};
        }
        if (c == '"') {
            v.kind_ = Kind::String;
            v.string_ = parseString(t, at);
            return v;
        }
        if (literal(t, at, "true")) { v.kind_ = Kind::Bool; v.boolean_ = true; return v; }
        if (literal(t, at, "false")) { v.kind_ = Kind::Bool; return v; }
        if (literal(t, at, "null")) return v;
        // std::strtod needs a terminated string, which a string_view does not promise, so a short
        // piece is copied.
        const std::string rest(t.substr(at, 32));
        char* end = nullptr;
        const double n = std::strtod(rest.c_str(), &end);
        // Nothing converted: the cursor stays put, and the caller finds an unexpected character
        // there.
        if (end == rest.c_str()) return v;
        at += static_cast<size_t>(end - rest.c_str());
        v.kind_ = Kind::Number;
        v.number_ = n;
        return v;
    }

    // The defaults make Json{} the null value that the readers return on malformed text.
    Kind kind_ = Kind::Null;
    bool boolean_ = false;
    double number_ = 0;
    std::string string_;
    std::vector<Json> items_;
    std::map<std::string, Json> members_;
};

}  // namespace ua::test
