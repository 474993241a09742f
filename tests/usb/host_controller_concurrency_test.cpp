// The host controller with requests from several threads: synchronous requests
// completed in line or pended to a DPC, transfers completed by a thread that
// moves the clock while others submit and abort, and unplug racing requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "platform/km/clock.h"
#include "platform/usb/unit_catalogue.h"
#include "tests/usb/usb_test_support.h"

namespace {

using namespace platform::usb;
using namespace ua::test;
namespace uac = platform::uac;

// Moves the manual clock a millisecond at a time until stopped, as the frame pump does.
class FramePump {
public:
    // The thread starts inside the initialiser list and reads stop_ at once, so stop_ must already
    // be built. The machine is held by reference and has to outlive the pump.
    explicit FramePump(platform::Machine& machine)
        : thread_([this, &machine] {
              while (!stop_.load()) {
                  machine.clock().advanceMs(1);
                  std::this_thread::yield();
              }
          }) {}
    // The flag is set before the join, because the loop ends on nothing else. A joinable
    // std::thread that is destroyed without a join terminates the program.
    ~FramePump() {
        stop_.store(true);
        thread_.join();
    }

private:
    // Declared ahead of thread_ because members are built in declaration order. The other way
    // round, the new thread could read the flag before it was initialised.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The parameter says whether the unit pends its synchronous requests: false runs them in line,
// true from the DPC.
class ConcurrencyTest : public UsbTest, public ::testing::WithParamInterface<bool> {};

// The same conversation gives the same answers whether the bus driver completes
// synchronous requests in line or from its DPC; with the option on, each returns
// STATUS_PENDING first.
TEST_P(ConcurrencyTest, SynchronousRequestsInLineOrPended) {
    const bool pend = GetParam();
    UnitDescription d = builtInUnit();
    d.behaviour.pendSynchronousRequests = pend;
    const ULONG port = hc().plug(d);
    PDEVICE_OBJECT pdo = hc().pdo(port);

    URB urb;
    Bytes device(18);
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 device.data(), nullptr, 18, nullptr);
    const Sent sent = sendInternal(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
    // The value returned by the call and the final status are checked apart. With pend on, the
    // first is STATUS_PENDING while the second must still end as STATUS_SUCCESS.
    EXPECT_EQ(sent.returned, pend ? STATUS_PENDING : STATUS_SUCCESS);
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(device, hc().unit(port).description().device);

    Bytes configuration = readConfiguration(pdo);
    Configured c;
    configure(pdo, configuration, &c);
    ASSERT_EQ(c.status, STATUS_SUCCESS);
    // Interface 2, alternate 1, with room for one pipe. The handle read below sits inside this
    // vector, which therefore has to stay alive while the URB is used.
    std::vector<UCHAR> select = selectInterfaceUrb(c.handle, 2, 1, 1);
    ASSERT_EQ(submitUrb(pdo, reinterpret_cast<PURB>(select.data())), STATUS_SUCCESS);
    EXPECT_NE(reinterpret_cast<PURB>(select.data())->UrbSelectInterface.Interface.Pipes[0].PipeHandle, nullptr);

    Bytes rate = {0x00, 0x77, 0x01, 0x00};  // 96000
    // 0x21 is a class request to an interface, host to device. The control selector goes in the
    // high byte of wValue, and entity 41 in the high byte of wIndex with interface 0 below it.
    EXPECT_EQ(controlRequest(pdo, 0x21, 1, uac::kCsSamFreq << 8, 41 << 8, 4, rate.data()).status, STATUS_SUCCESS);
    Bytes back(4);
    const Control got = controlRequest(pdo, 0xA1, 1, uac::kCsSamFreq << 8, 41 << 8, 4, back.data());
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(back, rate);
    // Little-endian 1, that is a rate of 1 Hz, which the unit refuses with a stall. The error has
    // to come through the pended path exactly as it does in line.
    Bytes bad = {1, 0, 0, 0};
    const Control refused = controlRequest(pdo, 0x21, 1, uac::kCsSamFreq << 8, 41 << 8, 4, bad.data());
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused.usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(sendInternal(pdo, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr).status, STATUS_SUCCESS);
    EXPECT_EQ(hc().pendingRequests(port), 0u);
}

INSTANTIATE_TEST_SUITE_P(Completion, ConcurrencyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Pended") : std::string("InLine"); });

class UsbThreadsTest : public UsbTest {};

// Threads ask the unit at once, pended to the DPC; every answer is its own.
TEST_F(UsbThreadsTest, PendedRequestsFromManyThreads) {
    UnitDescription d = builtInUnit();
    d.behaviour.pendSynchronousRequests = true;
    // The lowest volume written below is -3099 (thread 3, round 99), well above a floor of -32767,
    // so the minimum cannot be the reason for a refusal.
    d.behaviour.volumeMin = -0x7FFF;
    const ULONG port = hc().plug(d);
    PDEVICE_OBJECT pdo = hc().pdo(port);
    constexpr int kThreads = 4, kRounds = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Thread t owns volume channel t % 3 of feature unit 2 or 5.
            const UCHAR unitId = t < 2 ? 2 : 5;
            // Threads 0 to 3 get the unit and channel pairs (2,1), (2,2), (5,1) and (5,2). No two
            // threads write the same control, so each must read back exactly what it wrote.
            const UCHAR channel = static_cast<UCHAR>(t % 2 + 1);
            for (int i = 0; i < kRounds; ++i) {
                // Thread t writes values from -1000t down to -(1000t + 99), ranges that do not
                // overlap, so an answer handed to the wrong thread shows up. For t = 2, i = 5 the
                // value is -2005, or 0xF82B, sent as 2B F8.
                const auto value = static_cast<USHORT>(-(t * 1000 + i));
                Bytes out = {UCHAR(value), UCHAR(value >> 8)};
                Bytes in(2);
                const USHORT wValue = static_cast<USHORT>(uac::kCsVolume << 8 | channel);
                // The tests short-circuit: a failed write skips the read, and the comparison runs
                // only when both succeeded. A round therefore adds at most one failure.
                if (controlRequest(pdo, 0x21, 1, wValue, static_cast<USHORT>(unitId << 8), 2, out.data()).status !=
                        STATUS_SUCCESS ||
                    controlRequest(pdo, 0xA1, 1, wValue, static_cast<USHORT>(unitId << 8), 2, in.data()).status !=
                        STATUS_SUCCESS ||
                    in != out) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads of 100 rounds with one write and one read each give 800 setup packets. A lost,
    // repeated or skipped request changes the count.
    EXPECT_EQ(hc().unit(port).setups().size(), size_t{kThreads} * kRounds * 2);
    EXPECT_EQ(hc().pendingRequests(port), 0u);
}

// One isochronous request with its own URB, buffer, IRP and event. The controller and the
// completion routine hold raw pointers into it, so it must stay in place until the IRP has
// completed.
struct Transfer {
    std::vector<UCHAR> memory;
    Bytes buffer;
    PIRP irp;
    KEVENT done;
    // A counter rather than a flag, so that a second completion of the same IRP shows as 2.
    std::atomic<int> completions{0};
    NTSTATUS status = 0;

    Transfer(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, ULONG packets, ULONG bytes, ULONG flags)
        : memory(GET_ISO_URB_SIZE(packets), 0), buffer(packets * bytes) {
        // The IRP goes straight to the PDO, so the PDO's own StackSize gives enough stack
        // locations.
        irp = IoAllocateIrp(pdo->StackSize, FALSE);
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        _URB_ISOCH_TRANSFER& t = urb()->UrbIsochronousTransfer;
        t.Hdr.Length = static_cast<USHORT>(memory.size());
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = pipe;
        // With the ASAP flag the bus driver picks the start frame and writes it back to
        // StartFrame.
        t.TransferFlags = flags | USBD_START_ISO_TRANSFER_ASAP;
        t.TransferBuffer = buffer.data();
        t.TransferBufferLength = static_cast<ULONG>(buffer.size());
        t.NumberOfPackets = packets;
        // IsoPacket is declared with one element and the rest follow in memory allocated through
        // GET_ISO_URB_SIZE, hence the pointer arithmetic. With 24-byte packets the offsets run 0,
        // 24, 48 and so on.
        for (ULONG i = 0; i < packets; ++i) (&t.IsoPacket[0])[i].Offset = i * bytes;
    }
    // Freeing the IRP here is legal because onComplete took it back from the I/O manager. The
    // transfer must have completed first.
    ~Transfer() { IoFreeIrp(irp); }
    PURB urb() { return reinterpret_cast<PURB>(memory.data()); }
    // Status and count are stored before the event is set, because the waiter may read them, and
    // destroy the Transfer, as soon as the event is signalled.
    static NTSTATUS onComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<Transfer*>(context);
        self->status = irp->IoStatus.Status;
        self->completions.fetch_add(1);
        KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
        // Stops the I/O manager's completion of this IRP, so that ownership returns to the
        // Transfer and its destructor can free it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The three TRUE arguments call the routine on success, error and cancel alike. That lets the
    // return value of IofCallDriver be dropped: however the request ends, the event gets set.
    void send(PDEVICE_OBJECT pdo) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb();
        IoSetCompletionRoutine(irp, onComplete, this, TRUE, TRUE, TRUE);
        IofCallDriver(pdo, irp);
    }
    // There is no timeout, so another thread has to move the clock or abort the pipe for this to
    // return.
    void wait() { KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr); }
    // Sent one at a time, a transfer finds the pipe's tracked frame passed: all
    // its packets late is its documented end, not a fault.
    bool succeededOrLate() {
        // Valid only after wait(). Lateness counts as a proper end only when the URB failed as a
        // whole and each packet reports it; one packet with a different status makes the result
        // false.
        const _URB_ISOCH_TRANSFER& t = urb()->UrbIsochronousTransfer;
        if (status == STATUS_SUCCESS) return true;
        if (t.Hdr.Status != USBD_STATUS_ISOCH_REQUEST_FAILED) return false;
        for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
            if ((&t.IsoPacket[0])[i].Status != USBD_STATUS_ISO_NOT_ACCESSED_LATE) return false;
        }
        return true;
    }
};

// Transfers on two pipes while the clock moves on its own thread and another
// thread keeps aborting the feedback pipe: each transfer completes exactly once.
TEST_F(UsbThreadsTest, TransfersCompleteOnceWhileAbortsAndRequestsRace) {
    const ULONG port = hc().plug(builtInUnit());
    PDEVICE_OBJECT pdo = hc().pdo(port);
    Bytes configuration = readConfiguration(pdo);
    Configured c;
    configure(pdo, configuration, &c);
    ASSERT_EQ(c.status, STATUS_SUCCESS);
    std::vector<UCHAR> select = selectInterfaceUrb(c.handle, 1, 1, 2);
    ASSERT_EQ(submitUrb(pdo, reinterpret_cast<PURB>(select.data())), STATUS_SUCCESS);
    // A reference into the select vector, not a copy, so the vector must not be resized or reused
    // while the handles are being read.
    const USBD_INTERFACE_INFORMATION& info = reinterpret_cast<PURB>(select.data())->UrbSelectInterface.Interface;
    const USBD_PIPE_HANDLE data = (&info.Pipes[0])[0].PipeHandle;
    const USBD_PIPE_HANDLE feedback = (&info.Pipes[0])[1].PipeHandle;

    constexpr int kRounds = 60;
    std::atomic<int> wrong{0}, cancelled{0};
    std::atomic<bool> done{false};
    {
        // The pump has to outlive the joins at the end of this block. Without a moving clock,
        // render and reader would wait forever for their transfers.
        FramePump pump(machine());
        std::thread render([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Eight 24-byte packets fill one frame on a pipe served once per microframe. This
                // pipe is not aborted, so a cancelled transfer here counts as wrong.
                Transfer t(pdo, data, 8, 24, USBD_TRANSFER_DIRECTION_OUT);
                t.send(pdo);
                t.wait();
                if (!t.succeededOrLate() || t.completions.load() != 1) wrong.fetch_add(1);
            }
        });
        std::thread reader([&] {
            for (int i = 0; i < kRounds; ++i) {
                Transfer t(pdo, feedback, 1, 4, USBD_TRANSFER_DIRECTION_IN);
                t.send(pdo);
                t.wait();
                if (t.completions.load() != 1) wrong.fetch_add(1);
                // A cancel is a proper end on this pipe because the aborter works on it. It is
                // counted separately from success and lateness, while the single-completion check
                // above still applies.
                if (t.status == STATUS_CANCELLED) {
                    cancelled.fetch_add(1);
                } else if (!t.succeededOrLate()) {
                    wrong.fetch_add(1);
                }
            }
            // Set only after the last feedback transfer has ended, so aborts keep arriving
            // throughout the reader's run.
            done.store(true);
        });
        std::thread aborter([&] {
            while (!done.load()) {
                URB abort{};
                abort.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
                abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
                abort.UrbPipeRequest.PipeHandle = feedback;
                // The abort often finds nothing queued on the pipe, and must report success in
                // that case too.
                if (submitUrb(pdo, &abort) != STATUS_SUCCESS) wrong.fetch_add(1);
                Bytes rate(4);
                // The answer is ignored; the request is here to put control traffic in the race
                // with transfers and aborts.
                controlRequest(pdo, 0xA1, 1, uac::kCsSamFreq << 8, 41 << 8, 4, rate.data());
            }
        });
        render.join();
        reader.join();
        aborter.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // How many transfers an abort catches depends on scheduling, and it may be none. Only the
    // upper bound of 60 is certain.
    EXPECT_LE(cancelled.load(), kRounds);
    EXPECT_EQ(hc().pendingRequests(port), 0u);
}

class ScatteredCompletionTest : public UsbTest {
protected:
    // Four processors leave room for the completions to spread; the test below requires more than
    // one to be seen.
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions o;
        o.processors = 4;
        o.scatteredUsbCompletions = true;
        return o;
    }
};

// With the machine's scattered completions a pipe's transfers complete on
// several processors and out of submission order, each exactly once, at
// DISPATCH_LEVEL; what they carried reaches the unit in frame order all the same.
TEST_F(ScatteredCompletionTest, OnePipesTransfersCompleteOnSeveralProcessorsOutOfOrder) {
    const ULONG port = hc().plug(builtInUnit());
    PDEVICE_OBJECT pdo = hc().pdo(port);
    Bytes configuration = readConfiguration(pdo);
    Configured c;
    configure(pdo, configuration, &c);
    ASSERT_EQ(c.status, STATUS_SUCCESS);
    std::vector<UCHAR> select = selectInterfaceUrb(c.handle, 1, 1, 2);
    ASSERT_EQ(submitUrb(pdo, reinterpret_cast<PURB>(select.data())), STATUS_SUCCESS);
    const USBD_PIPE_HANDLE data = (&reinterpret_cast<PURB>(select.data())->UrbSelectInterface.Interface.Pipes[0])[0].PipeHandle;

    constexpr int kTransfers = 40;
    // Held through pointers because a Transfer contains an atomic and cannot be moved, and because
    // its address must stay fixed while the IRP is out.
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (int i = 0; i < kTransfers; ++i) {
        transfers.push_back(std::make_unique<Transfer>(pdo, data, 8, 24, USBD_TRANSFER_DIRECTION_OUT));
        // Transfer i carries the byte i + 1 throughout, from 1 to 40, so the unit's recording
        // shows which transfer each byte came from.
        std::fill(transfers.back()->buffer.begin(), transfers.back()->buffer.end(), static_cast<UCHAR>(i + 1));
    }
    std::mutex m;
    std::vector<ULONG> startFrames;
    std::set<ULONG> processors;
    std::atomic<bool> wrongIrql{false};
    std::atomic<bool> firstSeen{false};
    // A completion routine is a plain function pointer, so its lambda cannot capture. The shared
    // state reaches it through this context instead.
    struct Seen {
        std::mutex* m;
        std::vector<ULONG>* frames;
        std::set<ULONG>* processors;
        std::atomic<bool>* wrongIrql;
        std::atomic<bool>* firstSeen;
        Transfer* t;
    };
    std::vector<Seen> seen;
    // Each IRP keeps a pointer to its element. Growth without the reserve would move the elements
    // and leave those pointers dangling.
    seen.reserve(kTransfers);
    for (auto& t : transfers) {
        seen.push_back({&m, &startFrames, &processors, &wrongIrql, &firstSeen, t.get()});
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = t->urb();
        IoSetCompletionRoutine(
            t->irp,
            [](PDEVICE_OBJECT, PIRP irp, PVOID context) -> NTSTATUS {
                auto* s = static_cast<Seen*>(context);
                if (KeGetCurrentIrql() != DISPATCH_LEVEL) s->wrongIrql->store(true);
                {
                    std::lock_guard guard(*s->m);
                    // Appended under the lock, so the vector holds the start frames in the order
                    // of completion, whatever the order of submission.
                    s->frames->push_back(s->t->urb()->UrbIsochronousTransfer.StartFrame);
                    s->processors->insert(KeGetCurrentProcessorNumber());
                }
                // The first completion waits (bounded) until another processor
                // completes one too: the lanes drain at once, so on a loaded host
                // one of them must not empty the list before the other starts.
                if (!s->firstSeen->exchange(true)) {
                    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (std::chrono::steady_clock::now() < limit) {
                        {
                            // The lock is held just for the size check and released before the
                            // yield, since the other processor needs it to add itself.
                            std::lock_guard guard(*s->m);
                            if (s->processors->size() > 1) break;
                        }
                        std::this_thread::yield();
                    }
                }
                s->t->status = irp->IoStatus.Status;
                s->t->completions.fetch_add(1);
                KeSetEvent(&s->t->done, IO_NO_INCREMENT, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &seen.back(), TRUE, TRUE, TRUE);
        ASSERT_EQ(IofCallDriver(pdo, t->irp), STATUS_PENDING);
    }
    // All due at once: they complete newest first, whichever lane takes them.
    machine().clock().advanceMs(kTransfers + 4);
    // The last of the 40 one-frame transfers is over 41 frames on, within the 44 advanced. No
    // event is waited on here, so the checks below rely on settle() for completions running on
    // other processors.
    machine().settle();
    for (auto& t : transfers) {
        EXPECT_EQ(t->completions.load(), 1);
        EXPECT_EQ(t->status, STATUS_SUCCESS);
    }
    EXPECT_FALSE(wrongIrql.load());
    ASSERT_EQ(startFrames.size(), size_t{kTransfers});
    EXPECT_FALSE(std::is_sorted(startFrames.begin(), startFrames.end()));
    EXPECT_GT(processors.size(), 1u);
    // The unit received every transfer in frame order.
    const Recording r = hc().unit(port).iso().recording(0x01);
    Bytes sent;
    for (int i = 0; i < kTransfers; ++i) sent.insert(sent.end(), 8 * 24, static_cast<UCHAR>(i + 1));
    // The recording may stop short of the 7680 bytes sent, so it is compared as a prefix longer
    // than half. This bound comes first because std::equal would otherwise read past the end of
    // sent.
    ASSERT_LE(r.bytes.size(), sent.size());
    EXPECT_GT(r.bytes.size(), sent.size() / 2);
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), sent.begin()));
    EXPECT_EQ(hc().pendingRequests(port), 0u);
}

// Unplug while threads send pended requests: every request ends, none hangs.
TEST_F(UsbThreadsTest, UnplugEndsPendedRequestsInFlight) {
    UnitDescription d = builtInUnit();
    d.behaviour.pendSynchronousRequests = true;
    const ULONG port = hc().plug(d);
    PDEVICE_OBJECT pdo = hc().pdo(port);
    // Keep the PDO while the threads may still send to it.
    ObReferenceObject(pdo);
    std::atomic<int> ok{0}, gone{0}, other{0};
    std::atomic<bool> started{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            // Three threads of 200 requests make 600, and the loop does not stop at an error, so
            // requests keep arriving after the unplug.
            for (int i = 0; i < 200; ++i) {
                Bytes rate(4);
                const NTSTATUS s = controlRequest(pdo, 0xA1, 1, uac::kCsSamFreq << 8, 41 << 8, 4, rate.data()).status;
                // Set after a request has ended, so the unplug below does not start before at
                // least one answer has come back.
                started.store(true);
                if (s == STATUS_SUCCESS) {
                    ok.fetch_add(1);
                } else if (s == STATUS_DEVICE_NOT_CONNECTED) {
                    gone.fetch_add(1);
                } else {
                    other.fetch_add(1);
                }
            }
        });
    }
    while (!started.load()) std::this_thread::yield();
    hc().unplug(port);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(other.load(), 0);
    // Every one of the 600 calls returned and was counted once, either as answered or as refused
    // because the device was gone.
    EXPECT_EQ(ok.load() + gone.load(), 600);
    EXPECT_GT(gone.load(), 0);
    // The reference is given up only after the joins, when no thread can send to the PDO any more.
    ObDereferenceObject(pdo);
}

}  // namespace
