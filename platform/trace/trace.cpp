/*
 * Routes trace records from providers to consumers through one process-wide registry. Attachments
 * (consumer, name pattern, level, flags) are the lasting record of who wants what; when they
 * change, or a provider is registered, listener lists and packed enable states are recomputed
 * under the exclusive lock. Writers hold the lock shared, build the text once and call each
 * passing listener on the tracing thread. Requests in the UA_TRACE environment variable are parsed
 * into the same attachments. Separately, a per-machine hub pairs each provider's initialisation
 * with an owner, so that a doubled init or an unmatched cleanup ends in a bugCheck.
 */
#include "platform/trace/trace.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <shared_mutex>  // std::shared_lock

#include "platform/km/clock.h"
#include "platform/km/irql.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"

namespace platform {

namespace {

// Set while this thread delivers a record: what a consumer traces is dropped
// instead of re-entering the registry.
thread_local bool t_delivering = false;

// Clears the flag on each way out of a write. Setting false rather than the earlier value is
// enough, because a write returns early when the flag is already set. Declared after the lock, it
// is destroyed before the lock is released.
struct DeliveringScope {
    DeliveringScope() { t_delivering = true; }
    ~DeliveringScope() { t_delivering = false; }
};

// A reader-writer lock that lets a waiting writer in ahead of new readers: with
// threads tracing back to back, a reader-preferring lock would keep attach and
// detach waiting for as long as the tracing goes on.
class WriterFirstLock {
public:
    WriterFirstLock() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        // glibc gives writers preference only with the NONRECURSIVE kind; plain PREFER_WRITER
        // still lets readers in first. The price is that a thread which already reads can deadlock
        // if it locks shared again while a writer waits.
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
    WriterFirstLock(const WriterFirstLock&) = delete;
    WriterFirstLock& operator=(const WriterFirstLock&) = delete;

    // These are the names that std::unique_lock and std::shared_lock call, so the standard guards
    // work on this class.
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

// Folds only A to Z and ignores the locale; other bytes must match exactly.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// Only a pattern that is exactly "*" is a wildcard: "Foo*" matches just a provider with that
// literal name.
bool nameMatches(std::string_view pattern, std::string_view name) { return pattern == "*" || sameName(pattern, name); }

// A listener at level 3 takes records of level 0 to 3 and drops 4. The flags must share a bit, so
// a record or a listener with flags 0 never passes.
bool passes(const TraceListener& listener, UCHAR level, ULONG flags) {
    return level <= listener.level && (flags & listener.flags) != 0;
}

// Kept per thread, so the system call is made once for a thread and not for each record.
ULONG currentThreadId() {
    thread_local const ULONG id = static_cast<ULONG>(::gettid());
    return id;
}

// With no current machine the record is stamped 0 rather than refused, so code outside a machine
// can trace too.
int64_t machineTime() {
    Machine* machine = Machine::tryCurrent();
    return machine != nullptr ? machine->clock().now() : 0;
}

}  // namespace

class TraceRegistry {
public:
    // Never destroyed: providers are static objects whose destructors run at
    // process exit and still unregister here.
    static TraceRegistry& instance() {
        // Built on first use, and only once even if threads race here, so a static provider in
        // another source file can register before this file's own statics are set up.
        static TraceRegistry* registry = new TraceRegistry();
        return *registry;
    }

    // Registrations are counted. Only the first lists the provider and computes its listeners,
    // which is when attachments made earlier start to apply to it.
    void registerProvider(TraceProvider& provider) {
        std::unique_lock lock(mutex_);
        if (provider.registrations_++ == 0) {
            providers_.push_back(&provider);
            refresh(provider);
        }
    }

    void unregisterProvider(TraceProvider& provider) {
        std::unique_lock lock(mutex_);
        // An unregister without a registration is ignored, so the count never drops below 0.
        if (provider.registrations_ == 0) return;
        if (--provider.registrations_ == 0) remove(provider);
    }

    // Called by the provider's destructor. It drops all remaining registrations in one step, so
    // the registry keeps no pointer to a destroyed provider.
    void forget(TraceProvider& provider) {
        std::unique_lock lock(mutex_);
        if (provider.registrations_ == 0) return;
        provider.registrations_ = 0;
        remove(provider);
    }

    bool isRegistered(const TraceProvider& provider) const {
        std::shared_lock lock(mutex_);
        return provider.registrations_ != 0;
    }

    // The names are copied under the lock, so the result stays valid after a provider goes away.
    std::vector<std::string> providerNames() const {
        std::shared_lock lock(mutex_);
        std::vector<std::string> names;
        for (const TraceProvider* provider : providers_) names.emplace_back(provider->name());
        return names;
    }

    // Applies at once to registered providers and, because the attachment is kept, to matching
    // ones registered later.
    void attach(TraceConsumer* consumer, std::string_view name, UCHAR level, ULONG flags) {
        std::unique_lock lock(mutex_);
        attachLocked(consumer, name, level, flags);
    }

    // Removes by the pattern's own text, not by what it matches: detaching "Foo" leaves the
    // consumer's "*" attachment, through which Foo's records still arrive.
    void detach(TraceConsumer* consumer, std::string_view name) {
        std::unique_lock lock(mutex_);
        std::erase_if(attachments_,
                      [&](const Attachment& a) { return a.consumer == consumer && sameName(a.pattern, name); });
        refreshAll();
    }

    // Once this returns, no listener list names the consumer and no call into it is in progress,
    // unless it is attached again. Destroying a consumer depends on that.
    void detachAll(TraceConsumer* consumer) {
        std::unique_lock lock(mutex_);
        std::erase_if(attachments_, [&](const Attachment& a) { return a.consumer == consumer; });
        refreshAll();
    }

    // Does no formatting unless some listener passes. That test and the delivery share one lock
    // hold, so the listeners cannot change between them.
    void writeMessage(const TraceProvider& provider, UCHAR level, ULONG flags, const TraceSite& site,
                      const char* format, va_list args) {
        // Tested before locking: a consumer that traces from onRecord runs with this lock already
        // held shared, and locking again could hang behind a waiting writer.
        if (t_delivering) return;
        std::shared_lock lock(mutex_);
        if (!anyPasses(provider, level, flags)) return;
        DeliveringScope delivering;

        char buffer[512];
        std::string large;
        std::string_view text;
        va_list again;
        // The first vsnprintf uses up args, so the second pass for a long message needs a copy
        // made beforehand.
        va_copy(again, args);
        // The result is the full length without the terminator: 511 characters fit in the buffer,
        // while 512 do not and are formatted again into large.
        const int length = vsnprintf(buffer, sizeof(buffer), format, args);
        if (length < 0) {
            text = "(unformattable message)";
        } else if (static_cast<size_t>(length) < sizeof(buffer)) {
            text = std::string_view(buffer, static_cast<size_t>(length));
        } else {
            large.resize(static_cast<size_t>(length));
            // The extra 1 is for the terminator, which lands in the slot a std::string keeps after
            // its last character.
            vsnprintf(large.data(), large.size() + 1, format, again);
            text = large;
        }
        va_end(again);

        // The event only borrows: text views buffer or large, which end with this call.
        const TraceEvent event{&provider, level, flags, &site, machineTime(), currentThreadId(), text};
        deliver(provider, event);
    }

    // Splits the data into verbose records of up to 16 bytes, so 20 bytes give two records, of 16
    // and 4. They share one timestamp and one lock hold, so the same listeners get the whole dump.
    // Empty data gives no record.
    void writeDump(const TraceProvider& provider, ULONG flags, const TraceSite& site, const void* data,
                   size_t length) {
        if (t_delivering || length == 0) return;
        std::shared_lock lock(mutex_);
        if (!anyPasses(provider, TRACE_LEVEL_VERBOSE, flags)) return;
        DeliveringScope delivering;

        constexpr size_t kBytesPerRecord = 16;
        constexpr char kHex[] = "0123456789abcdef";
        // Each byte takes five characters, as in "0x1f,", so a full record fills the 80 exactly.
        // No terminator is written; the string_view carries the length.
        char line[kBytesPerRecord * 5];
        TraceEvent event{&provider, TRACE_LEVEL_VERBOSE, flags, &site, machineTime(), currentThreadId(), {}};
        const auto* bytes = static_cast<const UCHAR*>(data);
        for (size_t offset = 0; offset < length; offset += kBytesPerRecord) {
            const size_t count = std::min(kBytesPerRecord, length - offset);
            char* out = line;
            for (size_t i = 0; i < count; ++i) {
                const UCHAR b = bytes[offset + i];
                *out++ = '0';
                *out++ = 'x';
                *out++ = kHex[b >> 4];
                *out++ = kHex[b & 0xF];
                *out++ = ',';
            }
            // The comma after the last byte is part of the text. The next round overwrites line,
            // so the view holds only during this delivery.
            event.text = std::string_view(line, static_cast<size_t>(out - line));
            deliver(provider, event);
        }
    }

private:
    // One consumer's request. attachLocked keeps at most one for each consumer and pattern,
    // compared without case.
    struct Attachment {
        TraceConsumer* consumer;
        std::string pattern;
        UCHAR level;
        ULONG flags;
    };

    // Runs inside the first instance() call, so it must use attachLocked: TraceConsumer::attach
    // would enter instance() again while its static is still being initialised. No lock is needed,
    // as no other thread can reach the registry yet.
    TraceRegistry() {
        const char* request = std::getenv("UA_TRACE");
        if (request == nullptr || *request == '\0') return;
        std::vector<TraceRequest> requests;
        if (!parseTraceRequests(request, &requests)) {
            fprintf(stderr, "UA_TRACE: ignoring malformed entries in \"%s\"\n", request);
        }
        // Good entries count even beside malformed ones: "a:info,b:bogus" reports the second and
        // still attaches a.
        if (requests.empty()) return;
        // Lives as long as the registry, i.e. for the process.
        auto* console = new StreamConsumer(stderr);
        for (const TraceRequest& r : requests) attachLocked(console, r.provider, r.level, r.flags);
    }

    // Needs mutex_ held exclusively, except in the constructor. Attaching the same name again
    // replaces the level and flags and does not widen them: verbose followed by error leaves
    // error.
    void attachLocked(TraceConsumer* consumer, std::string_view name, UCHAR level, ULONG flags) {
        auto it = std::find_if(attachments_.begin(), attachments_.end(), [&](const Attachment& a) {
            return a.consumer == consumer && sameName(a.pattern, name);
        });
        if (it != attachments_.end()) {
            it->level = level;
            it->flags = flags;
        } else {
            attachments_.push_back(Attachment{consumer, std::string(name), level, flags});
        }
        refreshAll();
    }

    // The provider's listeners and its enable state: the union over the
    // attachments that name it. A consumer named by several patterns ("*" and
    // its own name) gets one listener with the union of what it asked.
    void refresh(TraceProvider& provider) {
        // Rebuilt from nothing, so that detached consumers and narrowed requests disappear.
        // Writers read this list, hence the exclusive lock.
        provider.listeners_.clear();
        UCHAR level = 0;
        ULONG flags = 0;
        for (const Attachment& a : attachments_) {
            if (!nameMatches(a.pattern, provider.name())) continue;
            auto mine = std::find_if(provider.listeners_.begin(), provider.listeners_.end(),
                                     [&](const TraceListener& l) { return l.consumer == a.consumer; });
            if (mine != provider.listeners_.end()) {
                // Level and flags are merged separately, so the result can exceed both requests:
                // level 5 with flags 0x1 and level 2 with flags 0x2 together also admit a level 5
                // record with flag 0x2.
                mine->level = std::max(mine->level, a.level);
                mine->flags |= a.flags;
            } else {
                provider.listeners_.push_back(TraceListener{a.consumer, a.level, a.flags});
            }
            level = std::max(level, a.level);
            flags |= a.flags;
        }
        // The level sits above the 32 flag bits: level 4 with flags 0x3 gives 0x400000003. Without
        // flags nothing can pass, so the state is 0 whatever the level.
        const uint64_t state = flags == 0 ? 0 : (static_cast<uint64_t>(level) << 32) | flags;
        // Relaxed order is enough because this value does not publish listeners_: the write paths
        // read that list under mutex_ and decide from it.
        provider.state_.store(state, std::memory_order_relaxed);
    }

    void refreshAll() {
        for (TraceProvider* provider : providers_) refresh(*provider);
    }

    // With its listeners gone, a write through an unregistered provider stops at anyPasses.
    // Registering it again rebuilds them.
    void remove(TraceProvider& provider) {
        std::erase(providers_, &provider);
        provider.listeners_.clear();
        provider.state_.store(0, std::memory_order_relaxed);
    }

    bool anyPasses(const TraceProvider& provider, UCHAR level, ULONG flags) const {
        return std::any_of(provider.listeners_.begin(), provider.listeners_.end(),
                           [&](const TraceListener& l) { return passes(l, level, flags); });
    }

    // Tests each listener again, since anyPasses tells only that at least one passes. Several
    // threads can be here at once, so a consumer must guard its own state in onRecord.
    void deliver(const TraceProvider& provider, const TraceEvent& event) const {
        for (const TraceListener& listener : provider.listeners_) {
            if (passes(listener, event.level, event.flags)) listener.consumer->onRecord(event);
        }
    }

    // Shared while delivering, so tracing threads do not serialise; exclusive to
    // change who listens, which also waits out deliveries in progress. Not
    // recursive: a consumer must not call back into the registry.
    mutable WriterFirstLock mutex_;
    std::vector<TraceProvider*> providers_;  // registered ones
    std::vector<Attachment> attachments_;
};

// ---- providers ----

TraceProvider::~TraceProvider() { TraceRegistry::instance().forget(*this); }

bool TraceProvider::isRegistered() const { return TraceRegistry::instance().isRegistered(*this); }

void registerTraceProvider(TraceProvider& provider) { TraceRegistry::instance().registerProvider(provider); }

void unregisterTraceProvider(TraceProvider& provider) { TraceRegistry::instance().unregisterProvider(provider); }

std::vector<std::string> registeredTraceProviders() { return TraceRegistry::instance().providerNames(); }

void traceMessage(const TraceProvider& provider, UCHAR level, ULONG flags, const TraceSite& site, const char* format,
                  ...) {
    va_list args;
    va_start(args, format);
    TraceRegistry::instance().writeMessage(provider, level, flags, site, format, args);
    va_end(args);
}

void traceDump(const TraceProvider& provider, ULONG flags, const TraceSite& site, const void* data, size_t length) {
    TraceRegistry::instance().writeDump(provider, flags, site, data, length);
}

// ---- consumers ----

TraceConsumer::~TraceConsumer() { detach(); }

void TraceConsumer::attach(std::string_view provider, UCHAR level, ULONG flags) {
    TraceRegistry::instance().attach(this, provider, level, flags);
}

void TraceConsumer::detach(std::string_view provider) { TraceRegistry::instance().detach(this, provider); }

void TraceConsumer::detach() { TraceRegistry::instance().detachAll(this); }

// Attaching in the body means the members already exist when another thread delivers the first
// record.
CollectingConsumer::CollectingConsumer(std::string_view provider, UCHAR level, ULONG flags) {
    attach(provider, level, flags);
}

// The base destructor's detach would come too late: mutex_ and records_ would be gone while
// another thread could still be delivering to them.
CollectingConsumer::~CollectingConsumer() { detach(); }

// The text is copied because the event's view ends with the call. Building the record first keeps
// that allocation outside mutex_.
void CollectingConsumer::onRecord(const TraceEvent& event) {
    TraceRecord record{event.provider->name(),
                       event.provider->guid(),
                       event.level,
                       event.flags,
                       event.site->file,
                       event.site->line,
                       event.site->messageNumber,
                       event.time,
                       event.threadId,
                       std::string(event.text)};
    std::lock_guard guard(mutex_);
    records_.push_back(std::move(record));
}

// Returns a copy, so the caller can walk it while other threads go on recording.
std::vector<TraceRecord> CollectingConsumer::records() const {
    std::lock_guard guard(mutex_);
    return records_;
}

size_t CollectingConsumer::size() const {
    std::lock_guard guard(mutex_);
    return records_.size();
}

void CollectingConsumer::clear() {
    std::lock_guard guard(mutex_);
    records_.clear();
}

// Counts this exact level, not a threshold: asking for warnings leaves errors out.
size_t CollectingConsumer::count(UCHAR level) const {
    std::lock_guard guard(mutex_);
    return static_cast<size_t>(
        std::count_if(records_.begin(), records_.end(), [&](const TraceRecord& r) { return r.level == level; }));
}

// The search is case-sensitive, unlike provider names, and a record counts once however often the
// text occurs in it.
size_t CollectingConsumer::count(UCHAR level, std::string_view text) const {
    std::lock_guard guard(mutex_);
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [&](const TraceRecord& r) {
        return r.level == level && r.text.find(text) != std::string::npos;
    }));
}

size_t CollectingConsumer::count(std::string_view text) const {
    std::lock_guard guard(mutex_);
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [&](const TraceRecord& r) {
        return r.text.find(text) != std::string::npos;
    }));
}

// Adds a newline after each record, so a text that already ends in one leaves a blank line.
std::string CollectingConsumer::text() const {
    std::lock_guard guard(mutex_);
    std::string all;
    for (const TraceRecord& r : records_) {
        all += r.text;
        all += '\n';
    }
    return all;
}

// Detaches while onRecord still resolves to this class; in the base destructor it no longer would.
StreamConsumer::~StreamConsumer() { detach(); }

void StreamConsumer::onRecord(const TraceEvent& event) {
    // Line breaks at the end are cut from the view because the format adds its own; those inside
    // the text stay.
    std::string_view text = event.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const long long seconds = event.time / kTicksPerSecond;
    // Printed with zeros in front, so a remainder of 5 ticks reads .0000005 and not .5.
    const long long fraction = event.time % kTicksPerSecond;
    // One call per line keeps lines from different threads whole.
    fprintf(stream_, "[%s] %lld.%07lld t%u %s(%u) #%u %s: %.*s\n", event.provider->name(), seconds, fraction,
            event.threadId, event.site->file, event.site->line, event.site->messageNumber,
            traceLevelName(event.level), static_cast<int>(text.size()), text.data());
}

// A level can be any byte, so an unnamed one gets a fixed placeholder; a null would break the %s
// in onRecord.
const char* traceLevelName(UCHAR level) {
    switch (level) {
        case TRACE_LEVEL_NONE: return "NONE";
        case TRACE_LEVEL_CRITICAL: return "CRITICAL";
        case TRACE_LEVEL_ERROR: return "ERROR";
        case TRACE_LEVEL_WARNING: return "WARNING";
        case TRACE_LEVEL_INFORMATION: return "INFO";
        case TRACE_LEVEL_VERBOSE: return "VERBOSE";
        default: return "LEVEL?";
    }
}

// ---- consumer requests ----

namespace {

// Takes decimal or 0x hexadecimal without sign, space or suffix. *value is written only on
// success.
bool parseNumber(std::string_view text, uint64_t limit, uint64_t* value) {
    unsigned base = 10;
    // More than two characters are required, so a bare "0x" is read as decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    uint64_t result = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f') digit = static_cast<unsigned>(lowerAscii(c) - 'a' + 10);
        else return false;
        // Checking after each digit stops early: "256" against 0xFF goes 2, 25, 256 and fails. It
        // also prevents wrapping, since the callers' limits are at most 0xFFFFFFFF and one more
        // digit stays far below 64 bits.
        result = result * base + digit;
        if (result > limit) return false;
    }
    *value = result;
    return true;
}

// Names are tried first, without case, then a number up to 255, so "Verbose" and "0x5" both work.
// Nothing after the colon, as in "Foo:", is an error.
bool parseLevel(std::string_view text, UCHAR* level) {
    static constexpr struct {
        std::string_view name;
        UCHAR level;
    } kNames[] = {{"none", TRACE_LEVEL_NONE},       {"critical", TRACE_LEVEL_CRITICAL},
                  {"error", TRACE_LEVEL_ERROR},     {"warning", TRACE_LEVEL_WARNING},
                  {"information", TRACE_LEVEL_INFORMATION}, {"info", TRACE_LEVEL_INFORMATION},
                  {"verbose", TRACE_LEVEL_VERBOSE}};
    for (const auto& entry : kNames) {
        if (sameName(text, entry.name)) {
            *level = entry.level;
            return true;
        }
    }
    uint64_t number;
    if (!parseNumber(text, 0xFF, &number)) return false;
    *level = static_cast<UCHAR>(number);
    return true;
}

// An entry is provider[:level[:flags]], and parts left out keep what request already held. A
// failure can leave request half filled, so the caller discards it.
bool parseRequest(std::string_view entry, TraceRequest* request) {
    std::string_view parts[3];
    size_t count = 0;
    while (true) {
        const size_t colon = entry.find(':');
        // Tested before storing, so the fourth part of "a:info:1:x" is refused instead of being
        // written past parts[2].
        if (count == 3) return false;
        // On the last part colon is npos, and substr then takes all that remains.
        parts[count++] = entry.substr(0, colon);
        if (colon == std::string_view::npos) break;
        entry.remove_prefix(colon + 1);
    }
    if (parts[0].empty()) return false;
    request->provider = std::string(parts[0]);
    if (count >= 2 && !parseLevel(parts[1], &request->level)) return false;
    if (count >= 3) {
        uint64_t flags;
        if (!parseNumber(parts[2], 0xFFFFFFFF, &flags)) return false;
        request->flags = static_cast<ULONG>(flags);
    }
    return true;
}

}  // namespace

// Appends the good entries and returns false if any was malformed. A run of separators counts as
// one, so "a:info,, b" gives two requests; text with no entries gives none and true.
bool parseTraceRequests(std::string_view text, std::vector<TraceRequest>* requests) {
    constexpr std::string_view kSeparators = ",; \t";
    bool ok = true;
    while (!text.empty()) {
        const size_t start = text.find_first_not_of(kSeparators);
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const size_t end = text.find_first_of(kSeparators);
        // Fresh for each entry, so nothing from a refused one carries over.
        TraceRequest request;
        if (parseRequest(text.substr(0, end), &request)) {
            requests->push_back(std::move(request));
        } else {
            ok = false;
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end);
    }
    return ok;
}

// ---- binding to an owner ----

void traceInit(TraceProvider& provider, const void* owner) {
    // The hub is told first, so a doubled init stops before the registration count rises. Without
    // a current machine the provider is registered but no owner is recorded.
    if (Machine* machine = Machine::tryCurrent()) {
        requireIrqlAtMost(PASSIVE_LEVEL, "WPP_INIT_TRACING");
        machine->trace().noteInit(provider, owner);
    }
    registerTraceProvider(provider);
}

void traceCleanup(TraceProvider& provider, const void* owner) {
    // An unmatched cleanup stops here, before it could use up a registration that belongs to
    // another owner.
    if (Machine* machine = Machine::tryCurrent()) {
        requireIrqlAtMost(PASSIVE_LEVEL, "WPP_CLEANUP");
        machine->trace().noteCleanup(provider, owner);
    }
    unregisterTraceProvider(provider);
}

TraceHub::TraceHub(Machine& machine) : machine_(machine) {}

TraceHub::~TraceHub() = default;

void TraceHub::checkCleanup() {
    std::unique_lock lock(mutex_);
    if (bindings_.empty()) return;
    // Copied because the lock is dropped before bugCheck, so that nothing done there can block on
    // this hub.
    const Binding first = bindings_.front();
    const size_t left = bindings_.size();
    lock.unlock();
    bugCheck("TRACE_NOT_CLEANED_UP",
             "provider %s (%p) initialised for owner %p had no cleanup when machine %p shut down (%zu left)",
             first.name.c_str(), static_cast<const void*>(first.provider), first.owner,
             static_cast<void*>(&machine_), left);
}

// The key is the pair: one provider may be initialised for several owners, but only once for each
// until its cleanup.
void TraceHub::noteInit(const TraceProvider& provider, const void* owner) {
    std::unique_lock lock(mutex_);
    for (const Binding& b : bindings_) {
        if (b.provider == &provider && b.owner == owner) {
            lock.unlock();
            bugCheck("TRACE_ALREADY_INITIALIZED", "provider %s (%p) initialised twice for owner %p", provider.name(),
                     static_cast<const void*>(&provider), owner);
        }
    }
    // The name is stored beside the pointer, so checkCleanup can report it without dereferencing
    // the provider.
    bindings_.push_back(Binding{&provider, provider.name(), owner});
}

void TraceHub::noteCleanup(const TraceProvider& provider, const void* owner) {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(bindings_.begin(), bindings_.end(),
                           [&](const Binding& b) { return b.provider == &provider && b.owner == owner; });
    if (it == bindings_.end()) {
        lock.unlock();
        bugCheck("TRACE_NOT_INITIALIZED", "cleanup of provider %s (%p) for owner %p, which it was not initialised for",
                 provider.name(), static_cast<const void*>(&provider), owner);
    }
    // Needs a real match, since erasing end() is undefined; the branch above ends in bugCheck.
    bindings_.erase(it);
}

bool TraceHub::isInitialised(const TraceProvider& provider, const void* owner) const {
    std::lock_guard guard(mutex_);
    return std::any_of(bindings_.begin(), bindings_.end(),
                       [&](const Binding& b) { return b.provider == &provider && b.owner == owner; });
}

// Counts pairs, not providers: one provider initialised for two owners gives 2.
size_t TraceHub::initialisedCount() const {
    std::lock_guard guard(mutex_);
    return bindings_.size();
}

}  // namespace platform
