// Inside the registry store: the key node and name folding. Only the store's
// own sources include this; everyone else holds a Registry::Key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/km/registry.h"

namespace platform {

// Upcases one UTF-16 unit the way key and value names compare (ASCII, Latin-1,
// Greek and Cyrillic letters; other units compare as they are).
char16_t foldRegistryChar(char16_t c);
std::u16string foldRegistryName(std::u16string_view name);

struct RegValueSlot {
    std::u16string name;
    std::u16string folded;
    RegistryValue value;
};

struct RegWatch {
    Registry::WatchId id;
    bool subtree;
    ULONG filter;
    Registry::WatchCallback callback;
};

// Every field is guarded by the store's mutex.
class Registry::Node {
public:
    std::u16string name;
    std::u16string folded;
    Node* parent = nullptr;  // null for \Registry and once deleted
    std::vector<std::shared_ptr<Node>> subkeys;  // sorted by folded name, the order Windows enumerates
    std::vector<RegValueSlot> values;            // in the order first set
    std::vector<RegWatch> watches;
    LONGLONG lastWriteTime = 0;
    bool isVolatile = false;
    bool deleted = false;
    bool isHiveRoot = false;  // \Registry, its roots and the hive keys cannot be deleted

    const Registry::Key* findSubkey(std::u16string_view foldedName) const;
    // Adds a subkey in name order; the caller made sure it is not there.
    Registry::Key addSubkey(std::u16string_view subkeyName, LONGLONG time, bool isVolatileKey);
    RegValueSlot* findValue(std::u16string_view foldedName);
    const RegValueSlot* findValue(std::u16string_view foldedName) const;
};

// Splits "A\B\C" into its components; empty components or ones longer than
// kMaxKeyNameLength: STATUS_OBJECT_NAME_INVALID. An empty path has no components.
NTSTATUS splitRegistryPath(std::u16string_view path, std::vector<std::u16string_view>* parts);

}  // namespace platform
