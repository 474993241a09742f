// Software tracing: providers registered by modules, consumers that enable them.
//
// A provider (name + GUID) is a static object of a module. It traces only while
// registered and while some consumer has enabled it; its enable state is one
// atomic word, so a disabled trace call costs one relaxed load and evaluates and
// formats nothing (see platform/trace/wpp.h for the macros modules use).
//
// Providers and consumers meet in a process-wide registry that needs no machine,
// since providers outlive the machines tests boot one after another. The
// machine's TraceHub only keeps the init/cleanup bookkeeping that binds a
// provider to its owner (the driver object) and checks it at teardown.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/km/types.h"

constexpr UCHAR TRACE_LEVEL_NONE = 0;
constexpr UCHAR TRACE_LEVEL_CRITICAL = 1;
constexpr UCHAR TRACE_LEVEL_ERROR = 2;
constexpr UCHAR TRACE_LEVEL_WARNING = 3;
constexpr UCHAR TRACE_LEVEL_INFORMATION = 4;
constexpr UCHAR TRACE_LEVEL_VERBOSE = 5;

// Flags are a mask each provider defines for itself; these two are the defaults
// every module uses.
constexpr ULONG TRACE_FLAG_GENERAL = 0x1;
constexpr ULONG TRACE_FLAG_DATA_DUMP = 0x2;
constexpr ULONG TRACE_FLAG_ALL = 0xFFFFFFFF;

namespace platform {

class Machine;
class TraceConsumer;

// Where a trace call stands in the source; one constant object per call site.
struct TraceSite {
    const char* file;  // base name of the source file
    ULONG line;
    ULONG messageNumber;  // distinct per call site within a source file, stable across runs
};

constexpr const char* traceFileName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

struct TraceListener {
    TraceConsumer* consumer;
    UCHAR level;
    ULONG flags;
};

class TraceProvider {
public:
    // `name` must have static storage (a literal); providers are static objects.
    constexpr TraceProvider(const char* name, const GUID& guid) noexcept : name_(name), guid_(guid) {}
    // A provider that dies registered (its module unloaded) leaves the registry.
    ~TraceProvider();
    TraceProvider(const TraceProvider&) = delete;
    TraceProvider& operator=(const TraceProvider&) = delete;

    const char* name() const { return name_; }
    const GUID& guid() const { return guid_; }

    // The hot-path test: a message passes when its level is at most the enabled
    // level and its flags share a bit with the enabled flags.
    bool isEnabled(UCHAR level, ULONG flags) const noexcept {
        const uint64_t state = state_.load(std::memory_order_relaxed);
        return (static_cast<ULONG>(state) & flags) != 0 && level <= static_cast<UCHAR>(state >> 32);
    }
    // The union of what the attached consumers asked for; 0 when none or unregistered.
    UCHAR enabledLevel() const { return static_cast<UCHAR>(state_.load(std::memory_order_relaxed) >> 32); }
    ULONG enabledFlags() const { return static_cast<ULONG>(state_.load(std::memory_order_relaxed)); }
    bool isRegistered() const;

private:
    friend class TraceRegistry;

    const char* name_;
    GUID guid_;
    std::atomic<uint64_t> state_{0};  // level << 32 | flags
    // Guarded by the registry's lock.
    unsigned registrations_ = 0;
    std::vector<TraceListener> listeners_;
};

// Registration as a module does it at load and unload; counted, so nested
// register/unregister pairs balance. Usable without a machine.
void registerTraceProvider(TraceProvider& provider);
void unregisterTraceProvider(TraceProvider& provider);
std::vector<std::string> registeredTraceProviders();

// What a consumer receives. The views live only for the call.
struct TraceEvent {
    const TraceProvider* provider;
    UCHAR level;
    ULONG flags;
    const TraceSite* site;
    int64_t time;  // machine clock, 100 ns ticks since boot; 0 when no machine is live
    ULONG threadId;
    std::string_view text;
};

// Receives the records of the providers it attached to. onRecord may run on any
// thread, at any IRQL, concurrently; it must not call back into the registry
// (attach, detach, register, isRegistered), and what it traces itself is dropped. A derived class detaches in its own
// destructor, so that no record arrives while it is half destroyed.
class TraceConsumer {
public:
    TraceConsumer() = default;
    virtual ~TraceConsumer();
    TraceConsumer(const TraceConsumer&) = delete;
    TraceConsumer& operator=(const TraceConsumer&) = delete;

    virtual void onRecord(const TraceEvent& event) = 0;

    // Enables the providers named `provider` (ASCII case-insensitive; "*" names
    // every provider), now and when they register later. Attaching again to the
    // same name replaces the earlier level and flags.
    void attach(std::string_view provider, UCHAR level = TRACE_LEVEL_VERBOSE, ULONG flags = TRACE_FLAG_ALL);
    void detach(std::string_view provider);
    // Detaches from everything; when it returns no onRecord of this consumer runs.
    void detach();
};

// An owned copy of a record, for tests.
struct TraceRecord {
    std::string provider;
    GUID providerGuid;
    UCHAR level;
    ULONG flags;
    std::string file;
    ULONG line;
    ULONG messageNumber;
    int64_t time;
    ULONG threadId;
    std::string text;
};

// Keeps every record it receives; thread-safe.
class CollectingConsumer final : public TraceConsumer {
public:
    CollectingConsumer() = default;
    explicit CollectingConsumer(std::string_view provider, UCHAR level = TRACE_LEVEL_VERBOSE,
                                ULONG flags = TRACE_FLAG_ALL);
    ~CollectingConsumer() override;

    void onRecord(const TraceEvent& event) override;

    std::vector<TraceRecord> records() const;
    size_t size() const;
    void clear();
    // Level matches exactly; text matches as a substring of the message.
    size_t count(UCHAR level) const;
    size_t count(UCHAR level, std::string_view text) const;
    size_t count(std::string_view text) const;
    bool contains(UCHAR level, std::string_view text) const { return count(level, text) != 0; }
    bool contains(std::string_view text) const { return count(text) != 0; }
    // All message texts, one per line.
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::vector<TraceRecord> records_;
};

// Prints one line per record:
//   [provider] 12.3456789 t4711 file.cpp(123) #17 ERROR: text
class StreamConsumer final : public TraceConsumer {
public:
    explicit StreamConsumer(FILE* stream = stderr) : stream_(stream) {}
    ~StreamConsumer() override;
    void onRecord(const TraceEvent& event) override;

private:
    FILE* stream_;
};

const char* traceLevelName(UCHAR level);

// One entry of a consumer request such as UA_TRACE="vkm90audio:verbose,VKM70ASIO:error:0x3":
// name[:level[:flags]], entries separated by ',', ';' or spaces; the level by name
// (critical, error, warning, information/info, verbose) or number, flags in
// decimal or 0x hex. Defaults: verbose, all flags.
struct TraceRequest {
    std::string provider;
    UCHAR level = TRACE_LEVEL_VERBOSE;
    ULONG flags = TRACE_FLAG_ALL;
};
// False when an entry is malformed; the well-formed entries are still returned.
bool parseTraceRequests(std::string_view text, std::vector<TraceRequest>* requests);

// Formats and delivers one message; the macros call it after isEnabled passed.
void traceMessage(const TraceProvider& provider, UCHAR level, ULONG flags, const TraceSite& site, const char* format,
                  ...) __attribute__((format(printf, 5, 6)));
// Delivers `data` as verbose records of up to 16 bytes each, "0x%02x," per byte.
void traceDump(const TraceProvider& provider, ULONG flags, const TraceSite& site, const void* data, size_t length);

// Binding of a provider to its owner, as a driver does in DriverEntry and
// DriverUnload: registers the provider and, with a machine live, records the pair
// so that teardown finds a missing cleanup. Call at PASSIVE_LEVEL.
void traceInit(TraceProvider& provider, const void* owner);
void traceCleanup(TraceProvider& provider, const void* owner);

// The machine's part of tracing: which providers are initialised, by whom.
class TraceHub {
public:
    explicit TraceHub(Machine& machine);
    ~TraceHub();
    TraceHub(const TraceHub&) = delete;
    TraceHub& operator=(const TraceHub&) = delete;

    // Machine teardown: stops with TRACE_NOT_CLEANED_UP if an init had no cleanup.
    void checkCleanup();

    // TRACE_ALREADY_INITIALIZED when the pair is initialised already.
    void noteInit(const TraceProvider& provider, const void* owner);
    // TRACE_NOT_INITIALIZED when the pair is not initialised.
    void noteCleanup(const TraceProvider& provider, const void* owner);
    bool isInitialised(const TraceProvider& provider, const void* owner) const;
    size_t initialisedCount() const;

private:
    struct Binding {
        const TraceProvider* provider;
        std::string name;  // the provider's module may be gone by the time we report
        const void* owner;
    };

    Machine& machine_;
    mutable std::mutex mutex_;
    std::vector<Binding> bindings_;
};

}  // namespace platform
