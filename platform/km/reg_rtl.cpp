// RtlQueryRegistryValues and the other Rtl registry helpers.
#include <string>
#include <vector>

#include "platform/km/ex.h"
#include "platform/km/reg_access.h"
#include "platform/km/reg_node.h"
#include "platform/km/verifier.h"
#include "platform/km/zw.h"
#include "platform/machine.h"

namespace {

using platform::Registry;
using platform::RegistryValue;

// Tags the string buffers that writeDirectString allocates. Nothing here frees them, so a buffer
// handed out through a direct query belongs to the caller afterwards.
constexpr ULONG kStringPoolTag = UA_POOL_TAG("Strg");

// Looked up on each call instead of being cached, so the helpers work on whichever machine is
// current at that moment.
Registry& registry() { return platform::Machine::current().registry(); }

// A null pointer becomes an empty view, because building a view from null is undefined. A null
// value name therefore means the value whose name is empty. The view borrows the caller's text and
// copies nothing.
std::u16string_view viewOf(PCWSTR text) { return text == nullptr ? std::u16string_view() : std::u16string_view(text); }

bool isStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::string narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return out;
}

// The key RelativeTo and Path name; with `create` the last key is created when missing.
NTSTATUS openRelative(ULONG relativeTo, PCWSTR path, bool create, Registry::Key* key) {
    // The optional bit is dropped so that the comparisons below see the bare base number; only
    // RtlQueryRegistryValues acts on that bit.
    ULONG base = relativeTo & ~RTL_REGISTRY_OPTIONAL;
    // With the handle flag, `path` carries a handle and not text, so this test has to come before
    // viewOf reads it as a string. `create` has no effect on this branch.
    if ((base & RTL_REGISTRY_HANDLE) != 0) {
        HANDLE handle = reinterpret_cast<HANDLE>(const_cast<PWSTR>(path));
        return platform::registryKeyFromHandle(handle, 0, key);
    }
    std::u16string full;
    std::u16string_view relative = viewOf(path);
    // A path that starts at the root is absolute whatever RelativeTo says.
    if (base != RTL_REGISTRY_ABSOLUTE && (relative.empty() || relative.front() != u'\\')) {
        switch (base) {
            case RTL_REGISTRY_SERVICES:
                full = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
                break;
            case RTL_REGISTRY_CONTROL:
                full = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
                break;
            case RTL_REGISTRY_WINDOWS_NT:
                full = u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
                break;
            case RTL_REGISTRY_DEVICEMAP:
                full = u"\\Registry\\Machine\\Hardware\\DeviceMap";
                break;
            case RTL_REGISTRY_USER:
                full = platform::currentUserKeyPath();
                break;
            default:
                return STATUS_INVALID_PARAMETER;
        }
        // The separator is added only when something follows it. A trailing backslash would
        // produce an empty last name, which splitRegistryPath rejects with
        // STATUS_OBJECT_NAME_INVALID.
        if (!relative.empty()) full += u'\\';
    } else if (base >= RTL_REGISTRY_MAXIMUM) {
        return STATUS_INVALID_PARAMETER;
    }
    full += relative;
    if (!create) return registry().openKey(nullptr, full, key);
    // Parents are not created: if more than the last key is missing, the call fails with
    // STATUS_OBJECT_NAME_NOT_FOUND. The new key is non-volatile, so creating one directly below a
    // volatile key fails with STATUS_CHILD_MUST_BE_VOLATILE.
    return registry().createKey(nullptr, full, REG_OPTION_NON_VOLATILE, false, key, nullptr);
}

// Replaces %NAME% with the environment block's value; unknown names stay.
std::u16string expand(std::u16string_view text, PVOID environment) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        // Without a second percent sign there is no reference left to replace, and the remaining
        // text is copied as it is.
        size_t open = text.find(u'%', i);
        size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
        if (close == std::u16string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        // Names are folded on both sides, so %Path% matches PATH=. With PATH=C:\bin in the block,
        // "%Path%\x" becomes "C:\bin\x".
        std::u16string name = platform::foldRegistryName(text.substr(open + 1, close - open - 1));
        bool found = false;
        // The block is a run of null-terminated NAME=value strings closed by an empty one. A null
        // block skips the loop, which leaves the reference in place.
        for (auto* entry = static_cast<const WCHAR*>(environment); entry != nullptr && *entry != 0;) {
            std::u16string_view line(entry);
            // The search starts at index 1 so that an entry whose name itself begins with an
            // equals sign keeps that sign as part of the name.
            size_t equals = line.find(u'=', 1);
            if (equals != std::u16string_view::npos && platform::foldRegistryName(line.substr(0, equals)) == name) {
                out += line.substr(equals + 1);
                found = true;
                break;
            }
            entry += line.size() + 1;
        }
        if (!found) out += text.substr(open, close - open + 1);
        // Scanning goes on behind the closing percent sign in the source text, so percent signs
        // inside an inserted value are not expanded again.
        i = close + 1;
    }
    return out;
}

// Takes a length in bytes and drops an odd last byte: 5 bytes give 2 characters. The copy also
// supplies a terminating null behind the text, which the stored data need not have.
std::u16string textOf(const UCHAR* data, ULONG length) {
    std::u16string text(length / sizeof(WCHAR), u'\0');
    if (!text.empty()) std::memcpy(text.data(), data, text.size() * sizeof(WCHAR));
    return text;
}

// What a table entry receives: the stored value or the entry's default.
struct Delivery {
    PWSTR name;
    ULONG type;
    // Borrowed from the queried copy or from the entry's DefaultData, so it is good only while the
    // delivery runs. The length that follows counts bytes.
    const UCHAR* data;
    ULONG length;
};

// Fills the caller's UNICODE_STRING, allocating a buffer when it has none. Length leaves out the
// terminating null while the space check includes it: "ab" gives Length 4 and needs 6 bytes.
NTSTATUS writeDirectString(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, std::u16string text) {
    // A REG_SZ's text ends at its first null; a REG_MULTI_SZ keeps its inner nulls but not the final one.
    if (type == REG_MULTI_SZ) {
        // Only one null is removed because the write at the end puts one back. Stored a, 0, b, 0,
        // 0 becomes four characters, so Length is 8 and 10 bytes are written.
        if (!text.empty() && text.back() == u'\0') text.pop_back();
    } else {
        size_t end = text.find(u'\0');
        if (end != std::u16string::npos) text.resize(end);
    }
    size_t bytes = text.size() * sizeof(WCHAR);
    size_t needed = bytes + sizeof(WCHAR);
    auto* target = static_cast<PUNICODE_STRING>(entry.EntryContext);
    // The sizes in a UNICODE_STRING are 16-bit, and 0xFFFE is the largest even byte count they
    // hold. Checking first keeps the casts below from cutting a size short.
    if (needed > 0xFFFE) return STATUS_BUFFER_TOO_SMALL;
    if (target->Buffer == nullptr) {
        target->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, needed, kStringPoolTag));
        if (target->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        target->MaximumLength = static_cast<USHORT>(needed);
    } else if (needed > target->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(target->Buffer, text.data(), bytes);
    target->Buffer[text.size()] = u'\0';
    target->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS writeDirect(const RTL_QUERY_REGISTRY_TABLE& entry, const Delivery& value, PVOID environment) {
    if ((entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0) {
        // With the type check flag, the high bits of DefaultType hold the type the caller expects;
        // the low bits still describe the default data.
        ULONG expected = entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
        if (value.type != expected) return STATUS_OBJECT_TYPE_MISMATCH;
    } else if (!isStringType(value.type) && !(value.type == REG_DWORD && value.length == sizeof(ULONG))) {
        platform::bugCheck("REGISTRY_DIRECT_QUERY_UNTYPED",
                           "RtlQueryRegistryValues: direct query of \"%s\" without a type check met type %u of %u "
                           "bytes, which would be written over the buffer at %p",
                           narrow(viewOf(value.name)).c_str(), static_cast<unsigned>(value.type),
                           static_cast<unsigned>(value.length), entry.EntryContext);
    }
    if (isStringType(value.type)) {
        std::u16string text = textOf(value.data, value.length);
        if (value.type == REG_EXPAND_SZ && (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0) {
            // Text behind the first null is cut off before expansion, so leftovers after the
            // string cannot add to the result.
            text = expand(std::u16string_view(text).substr(0, text.find(u'\0')), environment);
        }
        return writeDirectString(entry, value.type, std::move(text));
    }
    // Data of up to four bytes is copied straight in, and the buffer's old content is not
    // consulted for a size.
    if (value.length <= sizeof(ULONG)) {
        if (value.length != 0) std::memcpy(entry.EntryContext, value.data, value.length);
        return STATUS_SUCCESS;
    }
    // Larger data: the buffer starts with its size as a LONG; negative asks for the bare data,
    // positive for length and type ahead of it.
    LONG size;
    std::memcpy(&size, entry.EntryContext, sizeof(size));
    auto* out = static_cast<UCHAR*>(entry.EntryContext);
    if (size < 0) {
        // The negation is done in 64 bits because the smallest LONG has no positive counterpart in
        // 32. A size of -16 accepts up to 16 bytes of data.
        if (static_cast<ULONG>(-static_cast<int64_t>(size)) < value.length) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(out, value.data, value.length);
    } else {
        // The two ULONGs ahead of the data count too: an 8-byte value needs a size of at least 16.
        if (static_cast<ULONG>(size) < value.length + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(out, &value.length, sizeof(ULONG));
        std::memcpy(out + sizeof(ULONG), &value.type, sizeof(ULONG));
        std::memcpy(out + 2 * sizeof(ULONG), value.data, value.length);
    }
    return STATUS_SUCCESS;
}

// Calls entry.QueryRoutine without a null check; the table loop in RtlQueryRegistryValues lets
// only entries with a routine get here. A failing status from the routine is handed back and ends
// the query.
NTSTATUS callRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, const Delivery& value, PVOID context, PVOID environment) {
    bool noExpand = (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) != 0;
    if (value.type == REG_MULTI_SZ && !noExpand) {
        // One call per string, each as a REG_SZ.
        std::u16string text = textOf(value.data, value.length);
        std::u16string_view rest(text);
        // The first empty string ends the list, so a, 0, b, 0, 0 makes two calls and an empty list
        // makes none and succeeds. A last string without its null is still delivered.
        while (!rest.empty() && rest.front() != u'\0') {
            size_t end = rest.find(u'\0');
            std::u16string one(rest.substr(0, end));
            rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
            NTSTATUS status = entry.QueryRoutine(value.name, REG_SZ, one.data(),
                                                 static_cast<ULONG>((one.size() + 1) * sizeof(WCHAR)), context,
                                                 entry.EntryContext);
            if (!NT_SUCCESS(status)) return status;
        }
        return STATUS_SUCCESS;
    }
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
        std::u16string text = textOf(value.data, value.length);
        text = text.substr(0, text.find(u'\0'));
        ULONG type = value.type;
        // Expanded text is reported as REG_SZ. With NOEXPAND the routine gets the raw text and the
        // type REG_EXPAND_SZ, so it can tell that references remain.
        if (type == REG_EXPAND_SZ && !noExpand) {
            text = expand(text, environment);
            type = REG_SZ;
        }
        // Routines get the string with its terminating null, even when it was stored without one.
        return entry.QueryRoutine(value.name, type, text.data(), static_cast<ULONG>((text.size() + 1) * sizeof(WCHAR)),
                                  context, entry.EntryContext);
    }
    // Other types go out unchanged, and so does a REG_MULTI_SZ with NOEXPAND, as one block with
    // all its nulls.
    return entry.QueryRoutine(value.name, value.type, const_cast<UCHAR*>(value.data), value.length, context,
                              entry.EntryContext);
}

NTSTATUS deliver(const RTL_QUERY_REGISTRY_TABLE& entry, const Delivery& value, PVOID context, PVOID environment) {
    if ((entry.Flags & RTL_QUERY_REGISTRY_DIRECT) != 0) return writeDirect(entry, value, environment);
    return callRoutine(entry, value, context, environment);
}

NTSTATUS queryNamed(const Registry::Key& key, const RTL_QUERY_REGISTRY_TABLE& entry, PVOID context,
                    PVOID environment) {
    RegistryValue value;
    NTSTATUS status = registry().queryValue(key, viewOf(entry.Name), &value);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        // REQUIRED is tested before the default, so a required value that is missing fails even
        // when the entry supplies default data.
        if ((entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
        ULONG type = entry.DefaultType;
        // The expected type is masked off to leave the default's own type. If the low bits are
        // REG_NONE, a missing value counts as success and the caller's buffer stays as it was.
        if ((entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0) type &= (1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1;
        if (type == REG_NONE || entry.DefaultData == nullptr) return STATUS_SUCCESS;
        ULONG length = entry.DefaultLength;
        if (length == 0 && isStringType(type)) {
            // Measured up to and with the terminating null (the empty string ending a REG_MULTI_SZ).
            const auto* text = static_cast<const WCHAR*>(entry.DefaultData);
            size_t units = 0;
            if (type == REG_MULTI_SZ) {
                while (text[units] != 0) units += std::u16string_view(text + units).size() + 1;
            } else {
                units = std::u16string_view(text).size();
            }
            length = static_cast<ULONG>((units + 1) * sizeof(WCHAR));
        }
        return deliver(entry, {entry.Name, type, static_cast<const UCHAR*>(entry.DefaultData), length}, context,
                       environment);
    }
    if (!NT_SUCCESS(status)) return status;
    status = deliver(entry, {entry.Name, value.type, value.data.data(), static_cast<ULONG>(value.data.size())},
                     context, environment);
    // Deletion waits for a successful delivery, so a value the caller could not take is kept. The
    // result of the deletion itself is not reported.
    if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE) != 0) {
        registry().deleteValue(key, viewOf(entry.Name));
    }
    return status;
}

// An entry without a value name: the routine sees every value of the key, or
// with NOVALUE is called once with no value.
NTSTATUS queryAll(const Registry::Key& key, const RTL_QUERY_REGISTRY_TABLE& entry, PVOID context, PVOID environment) {
    if ((entry.Flags & RTL_QUERY_REGISTRY_NOVALUE) != 0) {
        return entry.QueryRoutine(nullptr, REG_NONE, nullptr, 0, context, entry.EntryContext);
    }
    // Names are gathered during the walk and deleted after it, because removing a value moves the
    // later ones down an index and the walk would skip some.
    std::vector<std::u16string> seen;
    for (ULONG index = 0;; ++index) {
        platform::RegistryValueEntry value;
        NTSTATUS status = registry().enumerateValue(key, index, &value);
        if (status == STATUS_NO_MORE_ENTRIES) break;
        if (!NT_SUCCESS(status)) return status;
        seen.push_back(value.name);
        // The name pointer is good for this call only, since the next push_back may move the
        // strings.
        status = callRoutine(entry,
                             {seen.back().data(), value.value.type, value.value.data.data(),
                              static_cast<ULONG>(value.value.data.size())},
                             context, environment);
        if (!NT_SUCCESS(status)) return status;
    }
    if (seen.empty() && (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    if ((entry.Flags & RTL_QUERY_REGISTRY_DELETE) != 0) {
        for (const auto& name : seen) registry().deleteValue(key, name);
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment) {
    NTSTATUS status;
    // When enterRegistryRoutine returns true it has set the status, and the call ends before any
    // argument is looked at.
    if (platform::enterRegistryRoutine("RtlQueryRegistryValues", &status)) return status;
    if (QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
    Registry::Key top;
    status = openRelative(RelativeTo, Path, false, &top);
    if (!NT_SUCCESS(status)) {
        bool optional = (RelativeTo & RTL_REGISTRY_OPTIONAL) != 0;
        // The optional bit excuses only a key that is not found; other errors still come through.
        // The table is not processed in that case, so no defaults are delivered.
        return optional && status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
    }
    Registry::Key current = top;
    // An entry with no routine and neither the SUBKEY nor the DIRECT flag ends the table. Entries
    // run in order and the first failure stops the walk, leaving what earlier entries delivered in
    // place.
    for (auto* entry = QueryTable;
         entry->QueryRoutine != nullptr || (entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT)) != 0;
         ++entry) {
        // Done before the entry's own query, so an entry with this flag already reads from the top
        // key.
        if ((entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) != 0) current = top;
        if ((entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) != 0) {
            // Subkeys are named from the top key; later entries read the subkey.
            if (entry->Name == nullptr) return STATUS_INVALID_PARAMETER;
            status = registry().openKey(top, viewOf(entry->Name), &current);
            if (!NT_SUCCESS(status)) return status;
            // Without a routine the entry only switches the current key for the entries after it.
            if (entry->QueryRoutine == nullptr) continue;
            status = queryAll(current, *entry, Context, Environment);
        } else if ((entry->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0) {
            if (entry->Name == nullptr || entry->EntryContext == nullptr) return STATUS_INVALID_PARAMETER;
            status = queryNamed(current, *entry, Context, Environment);
        } else if (entry->Name == nullptr) {
            status = queryAll(current, *entry, Context, Environment);
        } else {
            status = queryNamed(current, *entry, Context, Environment);
        }
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// Creates the last key of the path when it is missing. If setting the value then fails, the new
// key remains.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
    NTSTATUS status;
    if (platform::enterRegistryRoutine("RtlWriteRegistryValue", &status)) return status;
    Registry::Key key;
    status = openRelative(RelativeTo, Path, true, &key);
    if (!NT_SUCCESS(status)) return status;
    return registry().setValue(key, viewOf(ValueName), ValueType, ValueData, ValueLength);
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    NTSTATUS status;
    if (platform::enterRegistryRoutine("RtlDeleteRegistryValue", &status)) return status;
    Registry::Key key;
    status = openRelative(RelativeTo, Path, false, &key);
    if (!NT_SUCCESS(status)) return status;
    return registry().deleteValue(key, viewOf(ValueName));
}

// The status of opening the key is the whole answer; the key itself is dropped on return.
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PCWSTR Path) {
    NTSTATUS status;
    if (platform::enterRegistryRoutine("RtlCheckRegistryKey", &status)) return status;
    Registry::Key key;
    return openRelative(RelativeTo, Path, false, &key);
}

// Succeeds for a key that already exists too, and the caller is not told which case it was.
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PCWSTR Path) {
    NTSTATUS status;
    if (platform::enterRegistryRoutine("RtlCreateRegistryKey", &status)) return status;
    Registry::Key key;
    return openRelative(RelativeTo, Path, true, &key);
}
