// Save and load of the registry as text, so a run can be resumed. The file is
// ASCII: a header line, then a section per key and a line per value:
//
//   ua-registry 1
//   [\Registry\Machine\SOFTWARE\KIV\Sample Device Performance]
//   "param1" = REG_DWORD hex:01,00,00,00 ; 1
//   "Name" = REG_SZ hex:48,00,69,00,00,00 ; "Hi"
//
// The hex bytes are the value exactly as written; the comment only helps the
// reader. In names, '%', '"', '[', ']' and every unit outside printable ASCII
// are written as %XXXX (the UTF-16 unit in hex). Only keys with values or
// without subkeys get a section; their parents are implied.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/km/reg_node.h"

namespace platform {

namespace {

constexpr std::string_view kHeader = "ua-registry 1";

struct TypeName {
    ULONG type;
    const char* name;
};
// Used in both directions, by writeKey and parseType. A type not listed here still survives a
// round trip, written as a hex number such as 0x00012345.
constexpr TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},
    {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, "REG_RESOURCE_LIST"},
    {REG_FULL_RESOURCE_DESCRIPTOR, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {REG_RESOURCE_REQUIREMENTS_LIST, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, "REG_QWORD"},
};

// The writer and the reader share this rule: appendEscaped escapes these units and unescape
// refuses them raw. A raw quote, for one, would end a value name early.
bool needsEscape(char16_t c) { return c < 0x20 || c > 0x7E || c == u'%' || c == u'"' || c == u'[' || c == u']'; }

// U+00E9 becomes "%00E9" and '%' becomes "%0025". A surrogate pair becomes two escapes, one for
// each unit.
void appendEscaped(std::string& out, std::u16string_view text) {
    for (char16_t c : text) {
        if (needsEscape(c)) {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "%%%04X", static_cast<unsigned>(c));
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool unescape(std::string_view text, std::u16string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // All four digits must be there: "%0041" has size 5 and passes at i = 0 to give 'A',
            // while "%004" fails.
            if (i + 4 >= text.size()) return false;
            unsigned value = 0;
            for (size_t k = 1; k <= 4; ++k) {
                int digit = hexDigit(text[i + k]);
                if (digit < 0) return false;
                value = value * 16 + static_cast<unsigned>(digit);
            }
            out->push_back(static_cast<char16_t>(value));
            i += 4;
        } else {
            if (needsEscape(static_cast<char16_t>(static_cast<unsigned char>(c)))) return false;
            out->push_back(static_cast<char16_t>(c));
        }
    }
    return true;
}

// An odd last byte is dropped, so 5 bytes give 2 units. Registry data can have any length, and
// this text is used only for the note.
std::u16string textOf(const std::vector<UCHAR>& data) {
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    return text;
}

// A reader's aid after the hex bytes.
std::string describe(const RegistryValue& value) {
    std::string out;
    const auto& data = value.data;
    auto quoted = [&out](std::u16string_view s) {
        out += '"';
        appendEscaped(out, s);
        out += '"';
    };
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_LINK: {
            std::u16string text = textOf(data);
            quoted(std::u16string_view(text).substr(0, text.find(u'\0')));
            break;
        }
        case REG_MULTI_SZ: {
            std::u16string text = textOf(data);
            std::u16string_view rest(text);
            // Stops at the empty string that ends the list, or at the end of the data if that is
            // missing: A, 0, B, 0, 0 gives "A" "B".
            while (!rest.empty() && rest.front() != u'\0') {
                size_t end = rest.find(u'\0');
                if (!out.empty()) out += ' ';
                quoted(rest.substr(0, end));
                rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
            }
            break;
        }
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN:
            if (data.size() == 4) {
                // data[3] is widened before the shift because a UCHAR promotes to int, where a
                // byte of 0x80 or more moved up by 24 would reach the sign bit.
                uint32_t v = value.type == REG_DWORD
                                 ? static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24)
                                 : static_cast<uint32_t>(data[3] | data[2] << 8 | data[1] << 16 | uint32_t{data[0]} << 24);
                out = std::to_string(v);
            }
            break;
        case REG_QWORD:
            if (data.size() == 8) {
                uint64_t v = 0;
                for (int i = 7; i >= 0; --i) v = v << 8 | data[static_cast<size_t>(i)];
                out = std::to_string(v);
            }
            break;
        default:
            break;
    }
    return out;
}

// Walks depth first with the store's mutex held by saveToFile. The path is already escaped, so
// only each child's own name is escaped when it is added. A volatile key is left out with all that
// lies below it, whatever the subkeys' own flags.
void writeKey(std::string& out, const Registry::Node& node, const std::string& path) {
    if (node.isVolatile) return;
    // A key with no values and no subkeys needs its own section, or nothing in the file would
    // bring it back.
    if (!node.values.empty() || node.subkeys.empty()) {
        out += '[';
        out += path;
        out += "]\n";
        for (const auto& slot : node.values) {
            out += '"';
            appendEscaped(out, slot.name);
            out += "\" = ";
            const char* typeName = nullptr;
            for (const auto& t : kTypeNames) {
                if (t.type == slot.value.type) typeName = t.name;
            }
            char buffer[16];
            if (typeName == nullptr) {
                std::snprintf(buffer, sizeof(buffer), "0x%08X", static_cast<unsigned>(slot.value.type));
                typeName = buffer;
            }
            out += typeName;
            out += " hex:";
            for (size_t i = 0; i < slot.value.data.size(); ++i) {
                char byte[4];
                std::snprintf(byte, sizeof(byte), i == 0 ? "%02x" : ",%02x", slot.value.data[i]);
                out += byte;
            }
            std::string note = describe(slot.value);
            if (!note.empty()) {
                out += " ; ";
                out += note;
            }
            out += '\n';
        }
    }
    for (const auto& subkey : node.subkeys) {
        std::string childPath = path + '\\';
        appendEscaped(childPath, subkey->name);
        writeKey(out, *subkey, childPath);
    }
}

// Takes '\r' off the end too, as getline leaves it there when a file has CRLF line ends.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool parseType(std::string_view token, ULONG* type) {
    for (const auto& t : kTypeNames) {
        if (token == t.name) {
            *type = t.type;
            return true;
        }
    }
    // At most 10 characters means "0x" and eight digits, which just fill a ULONG, so the shifts
    // below lose nothing.
    if (token.size() < 3 || token.size() > 10 || token[0] != '0' || (token[1] != 'x' && token[1] != 'X')) return false;
    ULONG value = 0;
    for (char c : token.substr(2)) {
        int digit = hexDigit(c);
        if (digit < 0) return false;
        value = value << 4 | static_cast<ULONG>(digit);
    }
    *type = value;
    return true;
}

// "name" = TYPE hex:aa,bb ; comment
bool parseValueLine(std::string_view line, std::u16string* name, RegistryValue* value) {
    if (line.empty() || line.front() != '"') return false;
    // A quote inside a name is stored as %0022, so the next quote is the closing one. An empty
    // name passes; it is the key's default value.
    size_t close = line.find('"', 1);
    if (close == std::string_view::npos || !unescape(line.substr(1, close - 1), name)) return false;
    // Measured after unescaping, as one unit can take five characters in the file.
    if (name->size() > kMaxValueNameLength) return false;
    std::string_view rest = trim(line.substr(close + 1));
    if (rest.empty() || rest.front() != '=') return false;
    rest = trim(rest.substr(1));
    size_t space = rest.find(' ');
    if (space == std::string_view::npos || !parseType(rest.substr(0, space), &value->type)) return false;
    rest = trim(rest.substr(space));
    if (rest.substr(0, 4) != "hex:") return false;
    rest.remove_prefix(4);
    // loadFromFile passes the same object for each line, so bytes from the previous value have to
    // go.
    value->data.clear();
    // Reads pairs of digits until something else comes. "hex:" alone is a value of no bytes;
    // "01,0" and "01," are refused.
    while (!rest.empty() && hexDigit(rest.front()) >= 0) {
        if (rest.size() < 2 || hexDigit(rest[1]) < 0) return false;
        value->data.push_back(static_cast<UCHAR>(hexDigit(rest[0]) << 4 | hexDigit(rest[1])));
        rest.remove_prefix(2);
        if (!rest.empty() && rest.front() == ',') {
            rest.remove_prefix(1);
            if (rest.empty() || hexDigit(rest.front()) < 0) return false;
        }
    }
    rest = trim(rest);
    // Anything left must be a comment, which is not compared with the bytes; editing only the text
    // after ';' changes nothing.
    return rest.empty() || rest.front() == ';';
}

// A key path of the file, below \Registry\Machine or \Registry\User.
bool parseKeyPath(std::string_view text, std::vector<std::u16string>* parts) {
    parts->clear();
    if (text.empty() || text.front() != '\\') return false;
    text.remove_prefix(1);
    for (;;) {
        size_t end = text.find('\\');
        std::u16string part;
        if (!unescape(text.substr(0, end), &part) || part.empty() || part.size() > kMaxKeyNameLength) return false;
        parts->push_back(std::move(part));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    // Keeps a file from creating roots other than Machine and User under \Registry. The names are
    // folded, so case does not matter.
    if (parts->size() < 2 || foldRegistryName((*parts)[0]) != u"REGISTRY") return false;
    std::u16string root = foldRegistryName((*parts)[1]);
    return root == u"MACHINE" || root == u"USER";
}

}  // namespace

NTSTATUS Registry::saveToFile(const std::string& path) const {
    std::string out(kHeader);
    out += '\n';
    {
        // Held only while the text is built in memory, so slow disk writes do not block changes to
        // the store.
        std::shared_lock guard(mutex_);
        for (const auto& root : top_->subkeys) {
            std::string rootPath = "\\";
            appendEscaped(rootPath, top_->name);
            rootPath += '\\';
            appendEscaped(rootPath, root->name);
            writeKey(out, *root, rootPath);
        }
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return STATUS_UNSUCCESSFUL;
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    file.close();
    // close flushes what is still buffered, so a full disk may show up only here.
    return file ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS Registry::loadFromFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::ifstream file(path, std::ios::binary);
    if (!file) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::stringstream buffer;
    buffer << file.rdbuf();
    std::string text = buffer.str();

    // Build the whole new store first, so a malformed file changes nothing.
    auto top = std::make_shared<Node>();
    buildSkeleton(*top);
    LONGLONG time = now();
    // A plain pointer is enough: the nodes are owned through shared_ptr, so they stay put when
    // addSubkey shifts a parent's list.
    Node* current = nullptr;
    std::istringstream lines(text);
    std::string line;
    bool sawHeader = false;
    std::vector<std::u16string> parts;
    std::u16string name;
    RegistryValue value;
    while (std::getline(lines, line)) {
        std::string_view view = trim(line);
        if (!sawHeader) {
            // Must be the first line of all; even a blank line or a comment before it is refused.
            if (view != kHeader) return STATUS_UNSUCCESSFUL;
            sawHeader = true;
            continue;
        }
        if (view.empty() || view.front() == ';') continue;
        if (view.front() == '[') {
            // A lone "[" fails the test of the last character, so size() - 2 is never taken from a
            // size of 1.
            if (view.back() != ']' || !parseKeyPath(view.substr(1, view.size() - 2), &parts)) return STATUS_UNSUCCESSFUL;
            current = top.get();
            // Index 0 is \Registry, which top already is. For \Registry\Machine\SOFTWARE the walk
            // takes Machine, then SOFTWARE, adding what is missing; this is how parents without a
            // section come back.
            for (size_t i = 1; i < parts.size(); ++i) {
                const Key* next = current->findSubkey(foldRegistryName(parts[i]));
                current = next != nullptr ? next->get() : current->addSubkey(parts[i], time, current->isVolatile).get();
            }
            continue;
        }
        if (current == nullptr || !parseValueLine(view, &name, &value)) return STATUS_UNSUCCESSFUL;
        std::u16string folded = foldRegistryName(name);
        // If a name comes up twice in a key, under any case, the later line's data wins and the
        // first line's spelling and place stay.
        if (RegValueSlot* slot = current->findValue(folded)) {
            slot->value = value;
        } else {
            current->values.push_back({name, std::move(folded), value});
        }
    }
    if (!sawHeader) return STATUS_UNSUCCESSFUL;

    FiredList fired;
    {
        // The swap is done under the exclusive lock, so a reader that takes the lock finds either
        // the old store or the whole new one. detachLocked fills fired here, and runFired waits
        // until the lock is gone, so what it runs does not start with this thread holding mutex_.
        std::unique_lock guard(mutex_);
        Key old = std::move(top_);
        top_ = std::move(top);
        detachLocked(*old, fired);
    }
    runFired(fired);
    return STATUS_SUCCESS;
}

}  // namespace platform
