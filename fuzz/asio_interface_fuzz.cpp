// Brings the adapter up on a catalogue unit through Plug and Play and the driver's entry, and plays the
// input as a sequence of steps on the private "\asio" interface of up to two
// handles: control codes (every assigned one, the unassigned function and
// arbitrary codes) with any lengths and contents, reads and writes kept
// outstanding, cancels, closes and reopens, rate changes, and the machine clock
// moved between them. Nothing may crash, hang or leak: each input runs on a
// machine of its own, torn down after the handles close and the adapter goes,
// so its checks of pool, IRPs, threads and objects see every input end clean.
//
// Input: one byte choosing the unit and the I/O method, then steps of an
// opcode byte and its operands; a step cut short by the end is dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "fuzz/fuzz_tracing.h"
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/tuning_values.h"
#include "platform/km/clock.h"
#include "platform/km/io_manager.h"
#include "platform/km/pnp_manager.h"
#include "platform/km/pool.h"
#include "platform/machine.h"
#include "platform/trace/trace.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/unit_catalogue.h"
#include "shared/asio_interface.h"
#include "kernel/adapter/driver_entry.h"
#include "tools/common/package_install.h"
#include "tools/common/test_stream_source.h"
#include "tools/common/thread_pacing.h"

namespace {

using fuzzing::Tracing;

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    bool take(void* out, size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) return false;
        if (n == 0) return true;
        std::memcpy(out, p_, n);
        p_ += n;
        return true;
    }
    template <typename T>
    bool take(T* out) {
        return take(out, sizeof(T));
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// The wave miniport's stand-in, held by value here.
struct Source final : ua::stream::TestStreamSource {
    using TestStreamSource::TestStreamSource;
};

struct Request {
    std::vector<UCHAR> data;
    IO_STATUS_BLOCK status{};
    KEVENT done{};
    Request() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    bool completed() { return KeReadStateEvent(&done) != 0; }
};

constexpr ULONG kCodes[] = {
    IOCTL_ASIO_GET_RATE_RANGE,  IOCTL_ASIO_GET_STREAM_FORMAT, IOCTL_ASIO_GET_SAMPLE_RATE,
    IOCTL_ASIO_SET_SAMPLE_RATE, IOCTL_ASIO_GET_DSD_SUPPORT,   AsioControlCode(0x805),
    IOCTL_ASIO_ACQUIRE,         IOCTL_ASIO_CREATE_BUFFERS,    IOCTL_ASIO_START,
    IOCTL_ASIO_STOP,            IOCTL_ASIO_DISPOSE_BUFFERS,   IOCTL_ASIO_RELEASE,
    IOCTL_ASIO_GET_CAPTURE_TRANSFER_MS, AsioControlCode(0x80D),
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);
constexpr ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 32000, 0};

// How long an operation may keep blocking, in machine milliseconds, before it
// counts as a hang.
constexpr int64_t kHangMs = 60'000;

class Session {
public:
    Session(platform::Machine& machine, ULONG unitChoice, ULONG ioFlags) : machine_(machine) {
        static platform::usb::UnitDescription (*const units[])() = {
            platform::usb::builtInUnit, platform::usb::uac2DuplexOneClock, platform::usb::uac1FullSpeedDuplex,
            platform::usb::uac2ImplicitFeedback, platform::usb::uac2CaptureOnly, platform::usb::uac2RenderOnly};
        platform::usb::UnitDescription unit = units[unitChoice % (sizeof(units) / sizeof(units[0]))]();
        // The package installed with this process's copy of the driver; the plug loads and starts it.
        machine_.pnp().registerImage(ua::package::kLinkedKernelImage, DriverEntry);
        ua::package::PackageOptions package;
        package.kernelImagePath = ua::package::kLinkedKernelImage;
        package.hardwareIds = {ua::package::UnitHardwareId(unit)};
        if (ua::package::InstallPackage(machine_, package) != STATUS_SUCCESS) std::abort();
        port_ = machine_.usb().plug(std::move(unit));
        fdo_ = machine_.pnp().functionalDevice(machine_.usb().pdo(port_));
        if (fdo_ == nullptr || DriverPartOf(fdo_)->adapter == nullptr) std::abort();
        // Reads and writes of either transfer method reach the adapter.
        fdo_->Flags = (fdo_->Flags & ~(DO_BUFFERED_IO | DO_DIRECT_IO)) | (ioFlags & (DO_BUFFERED_IO | DO_DIRECT_IO));
        adapter_ = static_cast<CUSBAudioAdapter*>(DriverPartOf(fdo_)->adapter);
        source_.emplace(*adapter_);
    }

    ~Session() {
        for (int h = 0; h < 2; ++h) close(h);
        // Closing cancelled or completed every request; the clock runs until they report.
        for (int64_t ms = 0; !allCompleted(); ++ms) {
            if (ms > kHangMs) hang("requests still pending after their handles closed");
            step();
        }
        CUSBAudioAdapter* a = adapter_;
        drive([a] {
            a->Shutdown();
            return STATUS_SUCCESS;
        });
        source_.reset();
        // The removal destroys the adapter and unloads the driver.
        machine_.usb().unplug(port_);
        if (machine_.usb().pdo(port_) != nullptr) hang("device not removed after the unplug");
    }

    void play(Input& in) {
        uint8_t op = 0;
        while (in.take(&op)) {
            const int h = (op >> 4) & 1;
            switch (op & 0x0F) {
            case 0:
            case 1:
            case 2: {  // a control code, its lengths and input
                uint8_t codeIndex = 0;
                uint8_t lengths[2] = {};
                if (!in.take(&codeIndex) || !in.take(lengths, 2)) return;
                ULONG code = kCodes[codeIndex % kCodeCount];
                if (codeIndex >= 0xF0) {  // any code at all
                    if (!in.take(&code)) return;
                }
                std::vector<UCHAR> input(lengths[0] & 0x3F);
                if (!in.take(input.data(), input.size())) return;
                // Bit 6 of a length: the length without a buffer (the I/O
                // manager sends a null buffer only for a length of 0).
                const ULONG outLength = lengths[1] & 0x40 ? 0 : lengths[1] & 0x3F;
                control(h, code, input, lengths[0] & 0x40 ? 0 : static_cast<ULONG>(input.size()), outLength);
                break;
            }
            case 3: {  // CREATE_BUFFERS as a client sends it
                AsioCreateBuffersRequest r{};
                uint8_t b[4] = {};
                if (!in.take(b, 4)) return;
                r.bufferFrames = 32u << (b[0] % 8);
                r.captureEnabled = b[1] & 1;
                r.playbackEnabled = (b[1] >> 1) & 1;
                r.marginPercent = b[2];
                r.dsdMode = b[3] & 1;
                std::vector<UCHAR> input(sizeof(r));
                std::memcpy(input.data(), &r, sizeof(r));
                control(h, IOCTL_ASIO_CREATE_BUFFERS, input, sizeof(r), 0);
                break;
            }
            case 4:
            case 5: {  // a read or a write of any length
                uint16_t length = 0;
                if (!in.take(&length)) return;
                send(h, (op & 0x0F) == 4, length & 0x7FFF);
                break;
            }
            case 6: {  // cancel one request or all of the handle's
                uint8_t which = 0;
                if (!in.take(&which)) return;
                cancel(h, which);
                break;
            }
            case 7:
                close(h);
                break;
            case 8:
                open(h);
                break;
            case 9: {  // a rate change as the wave subdevice asks it
                uint8_t r = 0;
                if (!in.take(&r)) return;
                CUSBAudioAdapter* a = adapter_;
                const ULONG rate = kRates[r % (sizeof(kRates) / sizeof(kRates[0]))];
                drive([a, rate] {
                    BOOLEAN reconfigured = FALSE;
                    return a->SetSampleRate(rate, &reconfigured);
                });
                break;
            }
            case 10: {  // a rate change through the interface with the rate of the input
                ULONG rate = 0;
                if (!in.take(&rate)) return;
                std::vector<UCHAR> input(sizeof(rate));
                std::memcpy(input.data(), &rate, sizeof(rate));
                control(h, IOCTL_ASIO_SET_SAMPLE_RATE, input, sizeof(rate), sizeof(rate));
                break;
            }
            default: {  // the clock moves
                uint8_t ms = 0;
                if (!in.take(&ms)) return;
                for (int i = 0; i <= ms; ++i) step();
                break;
            }
            }
        }
    }

private:
    void open(int h) {
        if (handles_[h] != nullptr) return;
        HANDLE handle = nullptr;
        if (machine_.io().openFile(fdo_, u"\\ASIO", FILE_READ_DATA | FILE_WRITE_DATA, &handle) !=
            STATUS_SUCCESS) {
            return;
        }
        PVOID object = nullptr;
        if (ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr) != STATUS_SUCCESS) {
            std::abort();
        }
        files_[h] = static_cast<PFILE_OBJECT>(object);
        ObDereferenceObject(object);  // the handle keeps it
        handles_[h] = handle;
    }
    void close(int h) {
        if (handles_[h] == nullptr) return;
        HANDLE handle = handles_[h];
        drive([handle] { return ZwClose(handle); });
        handles_[h] = nullptr;
        files_[h] = nullptr;
    }
    void control(int h, ULONG code, const std::vector<UCHAR>& input, ULONG inLength, ULONG outLength) {
        open(h);
        if (handles_[h] == nullptr) return;
        HANDLE handle = handles_[h];
        std::vector<UCHAR> output(outLength);
        const void* in = inLength != 0 ? input.data() : nullptr;
        void* out = outLength == 0 ? nullptr : output.data();
        platform::IoManager& io = machine_.io();
        drive([&, handle] {
            ULONG_PTR information = 0;
            const NTSTATUS status = io.deviceControl(handle, code, in, inLength, out, outLength, &information);
            if (NT_SUCCESS(status) && information > outLength) hang("control answered more than its output");
            return status;
        });
    }
    void send(int h, bool read, ULONG length) {
        open(h);
        if (handles_[h] == nullptr) return;
        auto r = std::make_unique<Request>();
        r->data.assign(length, 0x5A);
        platform::FileRequest request;
        request.majorFunction = read ? IRP_MJ_READ : IRP_MJ_WRITE;
        if (read) {
            request.output = length != 0 ? r->data.data() : nullptr;
            request.outputLength = length;
        } else {
            request.input = length != 0 ? r->data.data() : nullptr;
            request.inputLength = length;
        }
        request.ioStatus = &r->status;
        request.event = &r->done;
        Request* kept = r.get();
        requests_[h].push_back(std::move(r));
        const NTSTATUS sent = machine_.io().sendFileRequest(files_[h], request);
        if (NT_SUCCESS(sent) && sent != STATUS_PENDING && kept->status.Information > length) {
            hang("transfer answered more than its buffer");
        }
        while (requests_[h].size() > 64 && requests_[h].front()->completed()) requests_[h].pop_front();
    }
    void cancel(int h, uint8_t which) {
        if (files_[h] == nullptr) return;
        if (which & 0x80 || requests_[h].empty()) {
            machine_.io().cancelFileRequests(files_[h], nullptr);
        } else {
            Request& r = *requests_[h][which % requests_[h].size()];
            if (!r.completed()) machine_.io().cancelFileRequests(files_[h], nullptr, &r.status);
        }
    }
    bool allCompleted() {
        for (auto& list : requests_) {
            for (auto& r : list) {
                if (!r->completed()) return false;
            }
        }
        return true;
    }

    [[noreturn]] static void hang(const char* what) {
        std::fprintf(stderr, "asio_interface_fuzz: %s\n", what);
        std::abort();
    }

    // Runs `op` on a thread of its own while this one moves the clock.
    void drive(const std::function<NTSTATUS()>& op) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            op();
            done = true;
        });
        for (int64_t ms = 0; !done; ++ms) {
            if (ms > kHangMs) hang("operation still blocked");
            step();
        }
        worker.join();
    }
    void step() {
        waitForThreads();
        machine_.clock().advanceMs(1);
        machine_.settle();
    }
    void waitForThreads() { ua::stream::WaitForStreamingThreads(adapter_, machine_.usb(), port_); }

    platform::Machine& machine_;
    ULONG port_ = 0;
    PDEVICE_OBJECT fdo_ = nullptr;
    CUSBAudioAdapter* adapter_ = nullptr;
    std::optional<Source> source_;
    HANDLE handles_[2] = {};
    PFILE_OBJECT files_[2] = {};
    std::deque<std::unique_ptr<Request>> requests_[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tracing* tracing = new Tracing;
    (void)tracing;
    Input in(data, size);
    uint8_t setup = 0;
    if (!in.take(&setup)) return 0;
    {
        platform::Machine machine;  // its teardown runs the leak checks of this input
        ForgetDriverPerformanceParameters();
        {
            Session session(machine, setup & 0x7F, setup & 0x80 ? DO_BUFFERED_IO : DO_DIRECT_IO);
            session.play(in);
        }
        ForgetDriverPerformanceParameters();
    }
    return 0;
}
