/*
 * Keeps a registry in memory as a tree of shared nodes and serves key, value and
 * change-notification requests on it. Paths are resolved one name at a time, from a base key or
 * from the \Registry root, by comparing folded names. One reader-writer lock guards the tree:
 * lookups share it and changes hold it exclusively. A change gathers the watches it sets off while
 * it holds the lock, then runs their callbacks after letting go, so a callback can use the
 * registry itself. A deleted key stays in memory, marked as deleted, for as long as somebody holds
 * it. The path helpers build on the key-based operations, and injected failures have a lock of
 * their own.
 */
#include "platform/km/registry.h"

#include <algorithm>

#include "platform/km/ke.h"
#include "platform/km/reg_node.h"
#include "platform/machine.h"

namespace platform {

// ---- Names --------------------------------------------------------------------

char16_t foldRegistryChar(char16_t c) {
    // Folds to upper case for ASCII, Latin-1 and the basic Greek and Cyrillic letters; other
    // characters come back unchanged and so compare exactly.
    if (c < u'a') return c;
    if (c <= u'z') return static_cast<char16_t>(c - 0x20);
    // Between z and 0xE0 only the micro sign has an upper case form, the Greek capital mu.
    if (c < 0xE0) return c == 0xB5 ? char16_t{0x39C} : c;
    // 0xF7 is the division sign, not a letter. Subtracting 0x20 would turn it into the
    // multiplication sign, and two different names would match.
    if (c <= 0xFE) return c == 0xF7 ? c : static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    // 0x3C2, the final sigma, is left alone because the character 0x20 below it is unassigned.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    // This Cyrillic row lies 0x50 above its capitals, unlike the 0x20 of the row before: 0x451
    // becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    return c;
}

// Maps one character to one character, so the length never changes. The result is for comparing;
// nodes and values keep the original spelling beside it.
std::u16string foldRegistryName(std::u16string_view name) {
    std::u16string folded(name.size(), u'\0');
    for (size_t i = 0; i < name.size(); ++i) folded[i] = foldRegistryChar(name[i]);
    return folded;
}

// Ends in the same SID constant that buildSkeleton uses for the user's key, so the two have to
// change together.
std::u16string currentUserKeyPath() {
    std::u16string path(kUserRootPath);
    path += u'\\';
    path += kInteractiveUserSid;
    return path;
}

// The parts are views into `path`, whose text must outlive them. An empty path gives no parts and
// succeeds, which callers take as the starting key itself.
NTSTATUS splitRegistryPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
    parts->clear();
    if (path.empty()) return STATUS_SUCCESS;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(u'\\', start);
        std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? end : end - start);
        // An empty part comes from a leading, doubled or trailing backslash. For "A\" the first
        // part is A, and the second starts at the end of the text and is empty.
        if (part.empty() || part.size() > kMaxKeyNameLength) return STATUS_OBJECT_NAME_INVALID;
        parts->push_back(part);
        if (end == std::u16string_view::npos) return STATUS_SUCCESS;
        start = end + 1;
    }
}

// ---- Nodes --------------------------------------------------------------------

namespace {

// Defines the order of every subkey list: by folded name, character code by character code. Lookup
// and insertion must both use it, or the binary search misses keys.
bool foldedLess(const std::shared_ptr<Registry::Node>& node, std::u16string_view folded) {
    return std::u16string_view(node->folded) < folded;
}

}  // namespace

// Expects a name that is already folded. The result points into the subkey list, so it has to be
// copied before that list changes.
const Registry::Key* Registry::Node::findSubkey(std::u16string_view foldedName) const {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), foldedName, foldedLess);
    return it != subkeys.end() && (*it)->folded == foldedName ? &*it : nullptr;
}

// Does not look for a duplicate; callers search with findSubkey first. The insertion point keeps
// the list sorted, which is also the order in which subkeys are enumerated.
Registry::Key Registry::Node::addSubkey(std::u16string_view subkeyName, LONGLONG time, bool isVolatileKey) {
    auto node = std::make_shared<Node>();
    node->name = std::u16string(subkeyName);
    node->folded = foldRegistryName(subkeyName);
    // A plain pointer, because owning the parent from the child would form a cycle that never
    // frees. detachLocked clears it when the key is removed.
    node->parent = this;
    node->lastWriteTime = time;
    node->isVolatile = isVolatileKey;
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), std::u16string_view(node->folded), foldedLess);
    subkeys.insert(it, node);
    lastWriteTime = time;
    return node;
}

RegValueSlot* Registry::Node::findValue(std::u16string_view foldedName) {
    // A plain scan: values stay in the order they were added, and enumeration indexes follow that
    // order.
    for (auto& slot : values) {
        if (slot.folded == foldedName) return &slot;
    }
    return nullptr;
}

const RegValueSlot* Registry::Node::findValue(std::u16string_view foldedName) const {
    // The cast is sound because the other overload only reads, and the return type makes the
    // result const again.
    return const_cast<Node*>(this)->findValue(foldedName);
}

// ---- The store ----------------------------------------------------------------

Registry::Registry(Machine& machine) : machine_(machine) {
    // The tree is built without the lock, as no other thread can reach an object still under
    // construction.
    top_ = std::make_shared<Node>();
    buildSkeleton(*top_);
}

Registry::~Registry() = default;

LONGLONG Registry::now() const {
    LARGE_INTEGER time;
    KeQuerySystemTime(&time);
    return time.QuadPart;
}

void Registry::buildSkeleton(Node& top) {
    LONGLONG time = now();
    top.name = u"Registry";
    top.folded = foldRegistryName(top.name);
    top.isHiveRoot = true;
    top.lastWriteTime = time;
    auto child = [time](Node& parent, std::u16string_view name, bool hiveRoot = false,
                        bool isVolatile = false) -> Node& {
        // Looks the name up before adding, so repeated calls return the same node. The volatile
        // flag counts only when the node is created, while the hive flag can also be added to an
        // existing one.
        const Key* existing = parent.findSubkey(foldRegistryName(name));
        Node& node = existing != nullptr ? **existing : *parent.addSubkey(name, time, isVolatile);
        node.isHiveRoot = node.isHiveRoot || hiveRoot;
        return node;
    };
    Node& machineRoot = child(top, u"Machine", true);
    Node& hardware = child(machineRoot, u"HARDWARE", true, true);  // rebuilt at every boot, as on Windows
    // Passed as volatile because addSubkey does not check: keys below a volatile key must be
    // volatile, a rule that only createLocked enforces.
    child(hardware, u"DESCRIPTION", false, true);
    child(hardware, u"DEVICEMAP", false, true);
    child(machineRoot, u"SOFTWARE", true);
    Node& currentControlSet = child(child(machineRoot, u"SYSTEM", true), u"CurrentControlSet");
    child(child(currentControlSet, u"Control"), u"Class");
    child(currentControlSet, u"Enum");
    child(currentControlSet, u"Services");
    Node& userRoot = child(top, u"User", true);
    child(userRoot, u".DEFAULT", true);
    child(child(userRoot, kInteractiveUserSid, true), u"SOFTWARE");
}

std::vector<std::u16string> Registry::rootKeys() const {
    std::shared_lock guard(mutex_);
    std::vector<std::u16string> roots;
    // Lists the keys directly below the root with their full paths; the skeleton supplies
    // \Registry\Machine and \Registry\User.
    for (const auto& node : top_->subkeys) roots.push_back(u"\\" + top_->name + u"\\" + node->name);
    return roots;
}

// Splits off where a path starts: the base key, or \Registry for an absolute
// path, leaving `rest` relative to it.
static NTSTATUS pathStart(const Registry::Key& top, const Registry::Key& base, std::u16string_view* rest,
                          Registry::Key* start) {
    std::u16string_view path = *rest;
    // Without a base the path must be absolute. `\REGISTRY\Machine` passes the folded comparison
    // and leaves `Machine` to resolve.
    if (base == nullptr) {
        if (path.empty() || path.front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        path.remove_prefix(1);
        size_t end = path.find(u'\\');
        if (foldRegistryName(path.substr(0, end)) != top->folded) return STATUS_OBJECT_NAME_NOT_FOUND;
        // `\Registry` alone names the root and leaves nothing to resolve, whereas `\Registry\` is
        // refused because a name has to follow the backslash.
        if (end == std::u16string_view::npos) {
            path = {};
        } else {
            path = path.substr(end + 1);
            if (path.empty()) return STATUS_OBJECT_NAME_INVALID;
        }
        *start = top;
    } else {
        // Reads the node's state, so the caller must already hold the lock.
        if (base->deleted) return STATUS_KEY_DELETED;
        if (!path.empty() && path.front() == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        *start = base;
    }
    *rest = path;
    return STATUS_SUCCESS;
}

// Takes no lock itself; the caller must hold it. `key` is written only on success.
NTSTATUS Registry::resolve(const Key& base, std::u16string_view path, Key* key) const {
    Key current;
    NTSTATUS status = pathStart(top_, base, &path, &current);
    if (!NT_SUCCESS(status)) return status;
    std::vector<std::u16string_view> parts;
    status = splitRegistryPath(path, &parts);
    if (!NT_SUCCESS(status)) return status;
    for (auto part : parts) {
        const Key* next = current->findSubkey(foldRegistryName(part));
        if (next == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        // Copying the shared pointer keeps the node alive after the lock is released, even if the
        // key is deleted meanwhile.
        current = *next;
    }
    *key = std::move(current);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::openKey(const Key& base, std::u16string_view path, Key* key) const {
    std::shared_lock guard(mutex_);
    return resolve(base, path, key);
}

// Runs under the exclusive lock. The checks all come before the first addSubkey, so a refused
// request leaves the tree as it was.
NTSTATUS Registry::createLocked(const Key& base, std::u16string_view path, ULONG options, bool createParents,
                                Key* key, ULONG* disposition, FiredList& fired) {
    Key current;
    NTSTATUS status = pathStart(top_, base, &path, &current);
    if (!NT_SUCCESS(status)) return status;
    std::vector<std::u16string_view> parts;
    status = splitRegistryPath(path, &parts);
    if (!NT_SUCCESS(status)) return status;

    size_t existing = 0;
    for (; existing < parts.size(); ++existing) {
        const Key* next = current->findSubkey(foldRegistryName(parts[existing]));
        if (next == nullptr) break;
        current = *next;
    }
    // An existing key is opened as it stands, and `options` does not alter it.
    if (existing == parts.size()) {
        if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
        *key = std::move(current);
        return STATUS_SUCCESS;
    }
    // With only A present, A\B\C has two names missing and needs createParents; A\B has one
    // missing and does not.
    if (parts.size() - existing > 1 && !createParents) return STATUS_OBJECT_NAME_NOT_FOUND;
    bool wantVolatile = (options & REG_OPTION_VOLATILE) != 0;
    // A key that is lost at shutdown cannot hold one that should survive, so a volatile parent
    // demands a volatile child.
    if (current->isVolatile && !wantVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;

    LONGLONG time = now();
    for (size_t i = existing; i < parts.size(); ++i) {
        Key added = current->addSubkey(parts[i], time, wantVolatile);
        // The change is reported on the parent, the key whose list of subkeys grew. It must happen
        // before `current` moves on to the new key.
        collectWatches(*current, REG_NOTIFY_CHANGE_NAME, fired);
        current = std::move(added);
    }
    if (disposition != nullptr) *disposition = REG_CREATED_NEW_KEY;
    *key = std::move(current);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::createKey(const Key& base, std::u16string_view path, ULONG options, bool createParents, Key* key,
                             ULONG* disposition) {
    FiredList fired;
    NTSTATUS status;
    {
        // The inner block ends the lock before runFired. A callback that called back into the
        // registry with the lock held would deadlock.
        std::unique_lock guard(mutex_);
        status = createLocked(base, path, options, createParents, key, disposition, fired);
    }
    runFired(fired);
    return status;
}

// Works from the bottom up and marks each node as deleted, since others may still hold it. It does
// not take the node out of its parent's list; the caller does that.
void Registry::detachLocked(Node& node, FiredList& fired) {
    for (auto& child : node.subkeys) detachLocked(*child, fired);
    node.subkeys.clear();
    for (auto& watch : node.watches) {
        watches_.erase(watch.id);
        // Watches on a removed key fire whatever their filter says, because nothing could set them
        // off later. Erasing the id keeps watches_ from pointing at a node that may be freed.
        fired.push_back({std::move(watch.callback), REG_NOTIFY_CHANGE_NAME});
    }
    node.watches.clear();
    node.deleted = true;
    // The parent may be freed before this node is, so the plain pointer must not stay behind.
    node.parent = nullptr;
}

// Only decides whether a key may be removed and changes nothing. Hive roots are refused, and so is
// a key with subkeys unless the whole subtree is to go.
static NTSTATUS removeKey(Registry::Node& node, bool withSubtree) {
    if (node.deleted) return STATUS_KEY_DELETED;
    if (node.isHiveRoot || node.parent == nullptr) return STATUS_CANNOT_DELETE;
    if (!withSubtree && !node.subkeys.empty()) return STATUS_CANNOT_DELETE;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::deleteKey(const Key& key) {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    FiredList fired;
    {
        std::unique_lock guard(mutex_);
        NTSTATUS status = removeKey(*key, false);
        if (!NT_SUCCESS(status)) return status;
        // Saved first, because detachLocked clears the node's parent pointer and the parent's list
        // still has to be updated.
        Node* parent = key->parent;
        detachLocked(*key, fired);
        // Compares pointers, not names. The entry is there because a node with a parent is also in
        // that parent's list.
        auto it = std::find(parent->subkeys.begin(), parent->subkeys.end(), key);
        parent->subkeys.erase(it);
        parent->lastWriteTime = now();
        collectWatches(*parent, REG_NOTIFY_CHANGE_NAME, fired);
    }
    runFired(fired);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::deleteTree(const Key& key) {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    FiredList fired;
    {
        std::unique_lock guard(mutex_);
        // Differs from deleteKey in accepting subkeys. The parent reports one change for the whole
        // subtree, while watches inside it are fired by detachLocked.
        NTSTATUS status = removeKey(*key, true);
        if (!NT_SUCCESS(status)) return status;
        Node* parent = key->parent;
        detachLocked(*key, fired);
        auto it = std::find(parent->subkeys.begin(), parent->subkeys.end(), key);
        parent->subkeys.erase(it);
        parent->lastWriteTime = now();
        collectWatches(*parent, REG_NOTIFY_CHANGE_NAME, fired);
    }
    runFired(fired);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::queryKey(const Key& key, RegistryKeyInfo* info) const {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    std::shared_lock guard(mutex_);
    if (key->deleted) return STATUS_KEY_DELETED;
    // Name lengths are counted in characters and data length in bytes, without terminating nulls
    // for the names.
    RegistryKeyInfo result;
    result.name = key->name;
    result.lastWriteTime = key->lastWriteTime;
    result.subkeys = static_cast<ULONG>(key->subkeys.size());
    result.values = static_cast<ULONG>(key->values.size());
    for (const auto& subkey : key->subkeys) {
        result.maxSubkeyNameLength = std::max(result.maxSubkeyNameLength, static_cast<ULONG>(subkey->name.size()));
    }
    for (const auto& slot : key->values) {
        result.maxValueNameLength = std::max(result.maxValueNameLength, static_cast<ULONG>(slot.name.size()));
        result.maxValueDataLength = std::max(result.maxValueDataLength, static_cast<ULONG>(slot.value.data.size()));
    }
    result.isVolatile = key->isVolatile;
    *info = std::move(result);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::enumerateSubkey(const Key& key, ULONG index, std::u16string* name, LONGLONG* lastWriteTime) const {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    std::shared_lock guard(mutex_);
    if (key->deleted) return STATUS_KEY_DELETED;
    // Callers count up from 0 until this status ends the walk. Indexes follow the sorted list, so
    // adding or removing a subkey between calls can shift them.
    if (index >= key->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    const Node& subkey = *key->subkeys[index];
    if (name != nullptr) *name = subkey.name;
    if (lastWriteTime != nullptr) *lastWriteTime = subkey.lastWriteTime;
    return STATUS_SUCCESS;
}

std::u16string Registry::keyPath(const Key& key) const {
    if (key == nullptr) return {};
    std::shared_lock guard(mutex_);
    // A detached node no longer knows its parent, so only its bare name is left to return.
    if (key->deleted) return key->name;
    std::u16string path;
    // Builds the path from the leaf upwards: \Machine first, then \Registry\Machine.
    for (const Node* node = key.get(); node != nullptr; node = node->parent) path = u"\\" + node->name + path;
    return path;
}

bool Registry::isDeleted(const Key& key) const {
    if (key == nullptr) return true;
    std::shared_lock guard(mutex_);
    return key->deleted;
}

// ---- Values -------------------------------------------------------------------

NTSTATUS Registry::setValue(const Key& key, std::u16string_view name, ULONG type, const void* data, size_t size) {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    if (name.size() > kMaxValueNameLength) return STATUS_INVALID_PARAMETER;
    // Null data is accepted only with size 0, which stores an empty value.
    if (data == nullptr && size != 0) return STATUS_INVALID_PARAMETER;
    FiredList fired;
    {
        std::unique_lock guard(mutex_);
        if (key->deleted) return STATUS_KEY_DELETED;
        std::u16string folded = foldRegistryName(name);
        RegValueSlot* slot = key->findValue(folded);
        // Setting an existing value replaces type and data but keeps the spelling its name was
        // first given.
        if (slot == nullptr) {
            key->values.push_back({std::u16string(name), std::move(folded), {}});
            // Fetched after push_back, which may move the whole list.
            slot = &key->values.back();
        }
        slot->value.type = type;
        const auto* bytes = static_cast<const UCHAR*>(data);
        slot->value.data.assign(bytes, bytes + size);
        key->lastWriteTime = now();
        collectWatches(*key, REG_NOTIFY_CHANGE_LAST_SET, fired);
    }
    runFired(fired);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::queryValue(const Key& key, std::u16string_view name, RegistryValue* value) const {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    std::shared_lock guard(mutex_);
    if (key->deleted) return STATUS_KEY_DELETED;
    const RegValueSlot* slot = key->findValue(foldRegistryName(name));
    if (slot == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = slot->value;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::deleteValue(const Key& key, std::u16string_view name) {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    FiredList fired;
    {
        std::unique_lock guard(mutex_);
        if (key->deleted) return STATUS_KEY_DELETED;
        std::u16string folded = foldRegistryName(name);
        auto it = std::find_if(key->values.begin(), key->values.end(),
                               [&](const RegValueSlot& slot) { return slot.folded == folded; });
        if (it == key->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        // Later values move down one index, so a caller that deletes while enumerating would pass
        // over some; queryAll deletes afterwards for that reason.
        key->values.erase(it);
        key->lastWriteTime = now();
        collectWatches(*key, REG_NOTIFY_CHANGE_LAST_SET, fired);
    }
    runFired(fired);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::enumerateValue(const Key& key, ULONG index, RegistryValueEntry* entry) const {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    std::shared_lock guard(mutex_);
    if (key->deleted) return STATUS_KEY_DELETED;
    if (index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
    const RegValueSlot& slot = key->values[index];
    entry->name = slot.name;
    entry->value = slot.value;
    return STATUS_SUCCESS;
}

// ---- Change notification ------------------------------------------------------

void Registry::collectWatches(Node& node, ULONG change, FiredList& fired) {
    // Climbs from the changed key to the root. A watch on the key itself needs only a matching
    // filter, while one on an ancestor must also cover its subtree. Call it with the exclusive
    // lock held.
    for (Node* current = &node; current != nullptr; current = current->parent) {
        auto& list = current->watches;
        for (auto it = list.begin(); it != list.end();) {
            bool applies = (it->filter & change) != 0 && (current == &node || it->subtree);
            if (!applies) {
                ++it;
                continue;
            }
            // A watch fires once. It leaves both the id map and the key's list here, and whoever
            // wants further changes must register again.
            watches_.erase(it->id);
            fired.push_back({std::move(it->callback), change});
            it = list.erase(it);
        }
    }
}

// Must be called after the lock is released. The callbacks were moved into `fired`, so they run
// even if their key has gone since.
void Registry::runFired(FiredList& fired) {
    for (auto& entry : fired) {
        if (entry.callback) entry.callback(entry.change);
    }
}

NTSTATUS Registry::watchKey(const Key& key, bool subtree, ULONG filter, WatchCallback callback, WatchId* id) {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    if (filter == 0 || (filter & ~REG_LEGAL_CHANGE_FILTER) != 0 || !callback) return STATUS_INVALID_PARAMETER;
    std::unique_lock guard(mutex_);
    if (key->deleted) return STATUS_KEY_DELETED;
    WatchId newId = nextWatch_++;
    // The key's list and the id map are always changed together under the lock; cancelWatch relies
    // on finding in the list what the map names.
    key->watches.push_back({newId, subtree, filter, std::move(callback)});
    watches_.emplace(newId, key.get());
    if (id != nullptr) *id = newId;
    return STATUS_SUCCESS;
}

bool Registry::cancelWatch(WatchId id) {
    WatchCallback dropped;  // destroyed outside the lock: it may hold references of its own
    std::unique_lock guard(mutex_);
    auto found = watches_.find(id);
    // An id that has already fired is also unknown here, so false can mean that its callback is
    // about to run or is running.
    if (found == watches_.end()) return false;
    auto& list = found->second->watches;
    auto it = std::find_if(list.begin(), list.end(), [id](const RegWatch& watch) { return watch.id == id; });
    // Moved out so that erasing the list entry does not destroy the callback while the lock is
    // held.
    dropped = std::move(it->callback);
    list.erase(it);
    watches_.erase(found);
    guard.unlock();
    return true;
}

size_t Registry::pendingWatchCount() const {
    std::shared_lock guard(mutex_);
    return watches_.size();
}

// ---- Path helpers -------------------------------------------------------------

NTSTATUS Registry::createKeyPath(std::u16string_view path, ULONG options) {
    Key key;
    return createKey(nullptr, path, options, true, &key, nullptr);
}

NTSTATUS Registry::setRaw(std::u16string_view path, std::u16string_view name, ULONG type, const void* data,
                          size_t size) {
    Key key;
    // Creating the key and setting the value take the lock separately. If another thread deletes
    // the key in between, setValue returns STATUS_KEY_DELETED.
    NTSTATUS status = createKey(nullptr, path, REG_OPTION_NON_VOLATILE, true, &key, nullptr);
    if (!NT_SUCCESS(status)) return status;
    return setValue(key, name, type, data, size);
}

NTSTATUS Registry::setDword(std::u16string_view path, std::u16string_view name, DWORD value) {
    return setRaw(path, name, REG_DWORD, &value, sizeof(value));
}

NTSTATUS Registry::setQword(std::u16string_view path, std::u16string_view name, ULONGLONG value) {
    return setRaw(path, name, REG_QWORD, &value, sizeof(value));
}

NTSTATUS Registry::setString(std::u16string_view path, std::u16string_view name, std::u16string_view text,
                             bool withNull, ULONG type) {
    std::u16string data(text);
    // Without the null the value is stored unterminated: "ab" takes 4 bytes instead of 6.
    if (withNull) data.push_back(u'\0');
    return setRaw(path, name, type, data.data(), data.size() * sizeof(char16_t));
}

NTSTATUS Registry::setMultiString(std::u16string_view path, std::u16string_view name,
                                  const std::vector<std::u16string>& strings) {
    std::u16string data;
    for (const auto& s : strings) {
        data += s;
        data.push_back(u'\0');
    }
    // The closing empty string: "a" and "b" give a, 0, b, 0, 0, or 10 bytes, and an empty list
    // gives a single null.
    data.push_back(u'\0');
    return setRaw(path, name, REG_MULTI_SZ, data.data(), data.size() * sizeof(char16_t));
}

NTSTATUS Registry::setBinary(std::u16string_view path, std::u16string_view name, const std::vector<UCHAR>& bytes) {
    return setRaw(path, name, REG_BINARY, bytes.data(), bytes.size());
}

std::optional<RegistryValue> Registry::queryValue(std::u16string_view path, std::u16string_view name) const {
    std::shared_lock guard(mutex_);
    Key key;
    // Calls resolve and not openKey, because openKey would take the lock a second time on this
    // thread. Finding and copying under one lock leaves no gap for a deletion.
    if (!NT_SUCCESS(resolve(nullptr, path, &key))) return std::nullopt;
    const RegValueSlot* slot = key->findValue(foldRegistryName(name));
    if (slot == nullptr) return std::nullopt;
    return slot->value;
}

std::optional<DWORD> Registry::queryDword(std::u16string_view path, std::u16string_view name) const {
    auto value = queryValue(path, name);
    // Both type and size must fit, since a value can be stored as REG_DWORD with any number of
    // bytes.
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(DWORD)) return std::nullopt;
    DWORD result;
    std::memcpy(&result, value->data.data(), sizeof(result));
    return result;
}

std::optional<std::u16string> Registry::queryString(std::u16string_view path, std::u16string_view name) const {
    auto value = queryValue(path, name);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return std::nullopt;
    // Accepts text stored with or without a null, drops an odd last byte and cuts at the first
    // null. References in a REG_EXPAND_SZ are returned unexpanded.
    std::u16string text(value->data.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), value->data.data(), text.size() * sizeof(char16_t));
    size_t end = text.find(u'\0');
    if (end != std::u16string::npos) text.resize(end);
    return text;
}

bool Registry::keyExists(std::u16string_view path) const {
    std::shared_lock guard(mutex_);
    Key key;
    return NT_SUCCESS(resolve(nullptr, path, &key));
}

std::vector<std::u16string> Registry::subkeyNames(std::u16string_view path) const {
    std::shared_lock guard(mutex_);
    std::vector<std::u16string> names;
    Key key;
    // A missing key gives the same empty list as a key without subkeys; keyExists tells them
    // apart.
    if (!NT_SUCCESS(resolve(nullptr, path, &key))) return names;
    for (const auto& subkey : key->subkeys) names.push_back(subkey->name);
    return names;
}

NTSTATUS Registry::deleteKeyPath(std::u16string_view path, bool withSubtree) {
    Key key;
    NTSTATUS status = openKey(nullptr, path, &key);
    if (!NT_SUCCESS(status)) return status;
    // The lock is free between opening and deleting, so a key removed by another thread in that
    // gap gives STATUS_KEY_DELETED.
    return withSubtree ? deleteTree(key) : deleteKey(key);
}

// ---- Fault injection ----------------------------------------------------------

void Registry::failNextOperations(NTSTATUS status, unsigned count) {
    // Replaces whatever was left of an earlier request, and a count of 0 switches the failures
    // off.
    std::lock_guard guard(faultMutex_);
    faultStatus_ = status;
    faultCount_ = count;
}

bool Registry::takeInjectedFailure(NTSTATUS* status) {
    std::lock_guard guard(faultMutex_);
    // Each true result uses up one failure: after a count of 2, two calls return true and the
    // third returns false without touching `status`.
    if (faultCount_ == 0) return false;
    --faultCount_;
    *status = faultStatus_;
    return true;
}

}  // namespace platform
