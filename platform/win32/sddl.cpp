// Security descriptor strings: the subset named objects are secured with.
#include <cstdlib>
#include <cstring>

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/securitybaseapi.h"
#include "platform/win32/synchapi.h"
#include "platform/win32/win32_internal.h"

namespace platform::win32 {

namespace {

// Tries the two-letter names first, in either case, then reads the text as a written-out SID. An
// empty result means that neither worked, and callers test for that.
SidBytes sidFromSddl(std::u16string_view text) {
    struct Alias {
        std::u16string_view code;
        const char16_t* sid;
    };
    static constexpr Alias kAliases[] = {
        {u"WD", kSidEveryone},        {u"AU", kSidAuthenticatedUsers}, {u"IU", kSidInteractive},
        {u"SY", kSidLocalSystem},     {u"LS", kSidLocalService},       {u"NS", kSidNetworkService},
        {u"BA", kSidAdministrators},  {u"BU", kSidUsers},
    };
    for (const auto& alias : kAliases) {
        if (equalNoCase(text, alias.code)) return sidFromText(alias.sid);
    }
    return sidFromText(text);
}

bool rightsFromSddl(std::u16string_view text, ACCESS_MASK* mask) {
    *mask = 0;
    // The hexadecimal form needs at least one digit. A bare "0x" falls through to the letter pairs
    // and fails there.
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        for (size_t i = 2; i < text.size(); ++i) {
            char16_t c = text[i];
            unsigned d;
            if (c >= u'0' && c <= u'9') d = c - u'0';
            else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
            else return false;
            *mask = *mask * 16 + d;
        }
        return true;
    }
    // Letter codes come in pairs, so an odd length cannot be valid. Empty rights are refused,
    // whereas flagsFromSddl accepts an empty field.
    if (text.empty() || text.size() % 2 != 0) return false;
    struct Right {
        std::u16string_view code;
        ACCESS_MASK mask;
    };
    // "WD" means write DAC here but Everyone in the alias table above; the field it stands in
    // decides which table is used.
    static constexpr Right kRights[] = {
        {u"GA", GENERIC_ALL},   {u"GR", GENERIC_READ}, {u"GW", GENERIC_WRITE}, {u"GX", GENERIC_EXECUTE},
        {u"RC", READ_CONTROL},  {u"SD", DELETE},       {u"WD", WRITE_DAC},     {u"WO", WRITE_OWNER},
    };
    // The pairs are combined, so "GRGW" gives GENERIC_READ | GENERIC_WRITE. One unknown pair fails
    // the whole field.
    for (size_t i = 0; i < text.size(); i += 2) {
        bool found = false;
        for (const auto& right : kRights) {
            if (equalNoCase(text.substr(i, 2), right.code)) {
                *mask |= right.mask;
                found = true;
            }
        }
        if (!found) return false;
    }
    return true;
}

// An empty field is valid and gives no flags. "OICI" sets both the object and the container
// inherit bits.
bool flagsFromSddl(std::u16string_view text, BYTE* flags) {
    *flags = 0;
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        std::u16string_view code = text.substr(i, 2);
        if (equalNoCase(code, u"OI")) *flags |= OBJECT_INHERIT_ACE;
        else if (equalNoCase(code, u"CI")) *flags |= CONTAINER_INHERIT_ACE;
        else if (equalNoCase(code, u"IO")) *flags |= INHERIT_ONLY_ACE;
        else return false;
    }
    return true;
}

// "(A;flags;rights;;;sid)" without the parentheses.
bool aceFromSddl(std::u16string_view text, AceCopy* ace) {
    std::u16string_view fields[6];
    size_t count = 0, start = 0;
    // The loop runs one step past the last character so that the end of the text closes the final
    // field. "A;;GA;;;WD" splits into A, empty, GA, empty, empty and WD.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u';') {
            // Checked before the store, so a seventh field fails instead of being written past the
            // array.
            if (count == 6) return false;
            fields[count++] = text.substr(start, i - start);
            start = i + 1;
        }
    }
    // The fourth and fifth fields hold the GUIDs of object ACEs, which are not supported, so they
    // must be empty.
    if (count != 6 || !fields[3].empty() || !fields[4].empty()) return false;
    if (equalNoCase(fields[0], u"A")) ace->type = ACCESS_ALLOWED_ACE_TYPE;
    else if (equalNoCase(fields[0], u"D")) ace->type = ACCESS_DENIED_ACE_TYPE;
    else return false;
    if (!flagsFromSddl(fields[1], &ace->flags) || !rightsFromSddl(fields[2], &ace->mask)) return false;
    ace->sid = sidFromSddl(fields[5]);
    return !ace->sid.empty();
}

// Splits the text into "X:" parts and fills the copy. Only owner and DACL parts are accepted; a
// group or SACL part fails the whole string. Empty text succeeds and leaves the copy as it was. On
// failure the copy may be partly filled, so callers must not use it.
bool parseSddl(std::u16string_view text, SecurityCopy* copy) {
    size_t i = 0;
    while (i < text.size()) {
        // The length is tested first, so that reading the character after the part letter stays
        // inside the text.
        if (i + 2 > text.size() || text[i + 1] != u':') return false;
        char16_t part = foldChar(text[i]);
        i += 2;
        size_t end = i;
        // A part runs to the next "X:" outside parentheses.
        int depth = 0;
        // In "O:SYD:(A;;GA;;;WD)" the owner part starts at 2 and the scan stops at 4, where "D" is
        // followed by a colon, which leaves "SY". Counting parentheses keeps the text inside an
        // ACE from ending the part.
        while (end < text.size()) {
            if (text[end] == u'(') ++depth;
            else if (text[end] == u')') --depth;
            else if (depth == 0 && end + 1 < text.size() && text[end + 1] == u':' && end > i) break;
            ++end;
        }
        std::u16string_view body = text.substr(i, end - i);
        if (part == u'O') {
            copy->owner = sidFromSddl(body);
            if (copy->owner.empty()) return false;
        } else if (part == u'D') {
            copy->daclPresent = true;
            size_t open = body.find(u'(');
            // A null DACL differs from an empty one. "D:" alone leaves the DACL present without
            // entries, which grants nobody access, while a null DACL grants everyone full access.
            if (equalNoCase(body, u"NO_ACCESS_CONTROL")) {
                copy->nullDacl = true;
            } else {
                // Without a parenthesis, open is npos and the whole body is taken as flags.
                std::u16string_view flags = body.substr(0, open);
                for (size_t f = 0; f < flags.size();) {
                    // The inheritance and protection flags are recognised so that common strings
                    // parse, but they are not recorded in the copy.
                    if (flags.substr(f, 2) == u"AI" || flags.substr(f, 2) == u"AR") {
                        f += 2;
                    } else if (flags[f] == u'P') {
                        f += 1;
                    } else {
                        return false;
                    }
                }
                // Takes one ACE per round and keeps their order, which matters because access
                // checks go through a DACL from the first entry on. After a closing parenthesis
                // only another ACE or the end of the part may follow.
                while (open != std::u16string_view::npos && open < body.size()) {
                    size_t close = body.find(u')', open);
                    if (close == std::u16string_view::npos) return false;
                    AceCopy ace;
                    if (!aceFromSddl(body.substr(open + 1, close - open - 1), &ace)) return false;
                    copy->aces.push_back(std::move(ace));
                    open = close + 1;
                    if (open < body.size() && body[open] != u'(') return false;
                }
            }
        } else {
            return false;
        }
        i = end;
    }
    return true;
}

}  // namespace

}  // namespace platform::win32

using namespace platform;
using namespace platform::win32;

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          ULONG* SecurityDescriptorSize) {
    SecurityCopy copy;
    // The null tests come before the parse, so textOf never sees a null string. Every rejected
    // input reports the same error.
    if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr || StringSDRevision != SDDL_REVISION_1 ||
        !parseSddl(textOf(StringSecurityDescriptor), &copy)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the owner and DACL are requested, the two parts that parseSddl can fill.
    std::vector<BYTE> bytes = selfRelative(copy, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    // The descriptor is self-relative, one block without outside pointers, so the caller frees all
    // of it with a single LocalFree.
    void* block = LocalAlloc(LPTR, bytes.size());
    if (block == nullptr) return FALSE;
    std::memcpy(block, bytes.data(), bytes.size());
    *SecurityDescriptor = block;
    if (SecurityDescriptorSize != nullptr) *SecurityDescriptorSize = static_cast<ULONG>(bytes.size());
    return TRUE;
}

BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
    std::u16string text = sidText(Sid);
    // An empty text means the SID could not be converted. A null output pointer reports the same
    // error.
    if (text.empty() || StringSid == nullptr) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // Room for one more character holds the terminator, which the copy below includes. The caller
    // frees the string with LocalFree.
    auto* out = static_cast<LPWSTR>(LocalAlloc(LPTR, (text.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) return FALSE;
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *StringSid = out;
    return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
    // Goes through the alias table too, so "BA" works as well as a full "S-1-..." string. A null
    // string becomes an empty SID and fails below like an unreadable one.
    SidBytes sid = StringSid != nullptr ? sidFromSddl(textOf(StringSid)) : SidBytes{};
    if (sid.empty() || Sid == nullptr) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // The caller owns this block and releases it with LocalFree.
    void* out = LocalAlloc(LPTR, sid.size());
    if (out == nullptr) return FALSE;
    std::memcpy(out, sid.data(), sid.size());
    *Sid = out;
    return TRUE;
}
