/*
 * Carries out the exchanges with one unit, opening its private interface anew for each control
 * code. Queries go through queryWhole, which accepts an answer only when it fills the output;
 * SetRate calls DeviceIoControlOnce directly, since a short reply there does not undo the rate
 * change. asioPath_ must be filled before any query, and rateRange_ before QueryRateEntries.
 */
#include "user/devlib/device_list.h"
#include "user/devlib/devlib_trace.h"
#include "user/devlib/wide_text.h"

UA_PROFILE_NAMESPACE_BEGIN

namespace {

// A reply that does not fill the answer is a failed query: the unit said
// nothing about the bytes it left out.
BOOL isWholeReply(ULONG code, ULONG bytes, ULONG expected) {
    if (bytes == expected) return TRUE;
    UA_TRACE_ERROR(DevlibTrace, "control code 0x%08X answered %lu bytes, not %lu", code,
                   static_cast<unsigned long>(bytes), static_cast<unsigned long>(expected));
    return FALSE;
}

// One control code whose answer must fill `output`.
BOOL queryWhole(const CDeviceRecord& record, ULONG code, const void* input, ULONG inputLength, void* output,
                ULONG outputLength) {
    ULONG bytes = 0;
    // A failed call is traced where it fails, and the && then skips the length check, so it is not
    // reported twice.
    return record.DeviceIoControlOnce(code, input, inputLength, output, outputLength, &bytes) &&
           isWholeReply(code, bytes, outputLength);
}

}  // namespace

// With the range at 0 to 0, QueryRateEntries stops at the first table rate and sends nothing.
CDeviceRecord::CDeviceRecord()
    : instanceId_{}, asioPath_{}, description_{}, selectedFlag_(0), rateRange_{0, 0}, dsdSupported_(0) {}

BOOL CDeviceRecord::Refresh(const WCHAR* path, const WCHAR* description, const WCHAR* instanceId) {
    // The texts are copied in turn, so a FALSE here can leave some fields new and others old; the
    // unit has not been asked yet.
    if (path == nullptr || description == nullptr || instanceId == nullptr ||
        !WideCopy(asioPath_, kDevicePathChars, path) || !WideCopy(description_, kDescriptionChars, description) ||
        !WideCopy(instanceId_, kInstanceIdFieldChars, instanceId)) {
        return FALSE;
    }
    if (!QueryRateRange()) return FALSE;
    if (!QueryRateEntries()) return FALSE;
    return QueryDsdSupport(&dsdSupported_);
}

BOOL CDeviceRecord::DeviceIoControlOnce(ULONG code, const void* input, ULONG inputLength, void* output,
                                        ULONG outputLength, ULONG* bytesReturned) const {
    HANDLE file = CreateFileW(asioPath_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        UA_TRACE_ERROR(DevlibTrace, "opening the private interface failed %lu",
                       static_cast<unsigned long>(GetLastError()));
        return FALSE;
    }
    DWORD returned = 0;
    // The handle is opened without FILE_FLAG_OVERLAPPED, so the call blocks until the request
    // ends, and `returned` must be supplied because there is no OVERLAPPED.
    const BOOL ok = DeviceIoControl(file, code, const_cast<void*>(input), inputLength, output, outputLength,
                                    &returned, nullptr);
    if (!ok) {
        // The error is read before CloseHandle, which may overwrite it.
        UA_TRACE_ERROR(DevlibTrace, "control code 0x%08X failed %lu", code,
                       static_cast<unsigned long>(GetLastError()));
    }
    CloseHandle(file);
    // Not reached when the open fails, so callers set their count to 0 beforehand.
    if (bytesReturned != nullptr) *bytesReturned = returned;
    return ok;
}

BOOL CDeviceRecord::QueryRateRange() {
    // Read into a local, so a failed or short answer leaves the stored range as it was.
    RateRange range{};
    if (!queryWhole(*this, IOCTL_ASIO_GET_RATE_RANGE, nullptr, 0, &range, sizeof(range))) return FALSE;
    rateRange_ = range;
    return TRUE;
}

BOOL CDeviceRecord::QueryRateEntries() {
    rateEntries_.clear();
    for (ULONG rate : ProbeRateTable) {
        // Stopping at the first rate above the range relies on the table's ascending order. For
        // 44100 to 192000, 32000 is skipped, six rates are probed, and 352800 ends the loop.
        if (rate < rateRange_.minRate) continue;
        if (rate > rateRange_.maxRate) break;
        RateEntry entry{};
        entry.sampleRate = rate;
        // The same entry is request and answer: it goes in with the rate and zeros elsewhere, and
        // is kept as the unit returned it.
        if (queryWhole(*this, IOCTL_ASIO_GET_STREAM_FORMAT, &entry, sizeof(entry), &entry, sizeof(entry))) {
            rateEntries_.push_back(entry);
        }
    }
    return TRUE;
}

ULONG CDeviceRecord::GetRate() const {
    ULONG rate = 0;
    if (!queryWhole(*this, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &rate, sizeof(rate))) return 0;
    return rate;
}

BOOL CDeviceRecord::SetRate(ULONG rate) {
    ULONG reconfigured = 0;
    ULONG bytes = 0;
    if (!DeviceIoControlOnce(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate), &reconfigured, sizeof(reconfigured),
                             &bytes)) {
        return FALSE;
    }
    // The unit took the rate; a reply that does not hold the whole value says
    // nothing of a reconfiguration.
    if (!isWholeReply(IOCTL_ASIO_SET_SAMPLE_RATE, bytes, sizeof(reconfigured))) reconfigured = 0;
    if (reconfigured != 0) {
        const HRESULT hr = ResetEndpointFormats();
        // A failed reset is only traced, because the unit already runs at the new rate.
        if (FAILED(hr)) {
            UA_TRACE_ERROR(DevlibTrace, "resetting the endpoint formats failed 0x%08X", static_cast<unsigned>(hr));
        }
    }
    return TRUE;
}

BOOL CDeviceRecord::QueryDsdSupport(ULONG* flag) const {
    ULONG answer = 0;
    const BOOL ok = queryWhole(*this, IOCTL_ASIO_GET_DSD_SUPPORT, nullptr, 0, &answer, sizeof(answer));
    // The flag is written on failure too, as 0, so an earlier answer does not survive a failed
    // query.
    if (flag != nullptr) *flag = ok ? answer : 0;
    return ok ? TRUE : FALSE;
}

UA_PROFILE_NAMESPACE_END
