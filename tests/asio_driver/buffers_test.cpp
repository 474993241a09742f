// Channels, buffer sizes and latencies as the host asks them, and the buffer
// set-up: every invalid argument, refused allocations and a refused kernel
// set-up leave nothing behind, and a dispose lets the host set up again.
#include <cstring>
#include <functional>
#include <string>

#include "platform/win32/faults.h"
#include "platform/win32/heapapi.h"
#include "platform/win32/winreg.h"
#include "shared/model_profiles.h"
#include "tests/asio_driver/driver_test_support.h"

namespace ua::test {
namespace {

class BuffersTest : public AsioDriverTest {
public:
    // Writes the value under the unit's settings key in the current user's registry, creating the
    // key if needed. A failed open leaves only the lambda, so the value stays unwritten while the
    // calling test runs on.
    void storeSetting(const WCHAR* name, DWORD value) {
        inApp([&] {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, model_profiles::kM70.settingsKey, 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
            RegCloseKey(key);
        });
    }
    // Hands the arguments to createBuffers unchanged, so a test can pass null pointers and
    // impossible counts. The host's frame count is set before the call.
    ASIOError createWith(ASIOBufferInfo* infos, int32_t count, int32_t size, ASIOCallbacks* callbacks) {
        IASIO* a = asio_;
        host_.frames = size;
        return inApp([=] { return a->createBuffers(infos, count, size, callbacks); });
    }
};

TEST_F(BuffersTest, ChannelsSizesAndLatenciesOfTheUnit) {
    bringUpLoopback();
    IASIO* a = initDriver();
    int32_t mn = 0, mx = 0, pref = 0, gran = -1;
    // The smallest, largest and preferred size are all the stored one and the granularity is 0:
    // the driver offers a single size. createBuffers still takes others within the rate's limits,
    // as the 256 further down shows.
    ASSERT_EQ(inApp([&, a] { return a->getBufferSize(&mn, &mx, &pref, &gran); }), ASE_OK);
    EXPECT_EQ(mn, 512);  // the stored index 14
    EXPECT_EQ(mx, 512);
    EXPECT_EQ(pref, 512);
    EXPECT_EQ(gran, 0);
    // Before any buffers exist the latencies include the buffer the host will get.
    int32_t in = 0, out = 0;
    ASSERT_EQ(inApp([&, a] { return a->getLatencies(&in, &out); }), ASE_OK);
    EXPECT_EQ(in, 512);
    EXPECT_EQ(out, 270 + 512);  // 44.1 x 6.132 for the transfers and the unit

    ASIOChannelInfo info{};
    info.channel = 1;
    info.isInput = ASIOFalse;
    ASSERT_EQ(inApp([&, a] { return a->getChannelInfo(&info); }), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
    EXPECT_EQ(info.isActive, 0);
    EXPECT_EQ(info.channelGroup, 0);
    EXPECT_TRUE(std::string(info.name).ends_with(" Out 02")) << info.name;
    EXPECT_LT(std::strlen(info.name), sizeof(info.name));
    // The unit has two channels in each direction, so 0 and 1 are valid. Index 2 is refused for
    // inputs and for outputs, and -1 is refused too.
    for (auto [channel, isInput] : {std::pair{2, 1}, {-1, 1}, {2, 0}}) {
        ASIOChannelInfo bad{};
        bad.channel = channel;
        bad.isInput = isInput;
        EXPECT_EQ(inApp([&, a] { return a->getChannelInfo(&bad); }), ASE_InvalidParameter) << channel;
    }
    EXPECT_EQ(inApp([a] { return a->getChannelInfo(nullptr); }), ASE_InvalidParameter);

    // Output 1 and input 0 are taken, so the output asked about before now reports active while
    // output 0 does not. From here on the latencies use the 256 frames in place and no longer the
    // stored 512.
    host_.want({{false, 1}, {true, 0}});
    ASSERT_EQ(createBuffersFor(256), ASE_OK);
    ASSERT_EQ(inApp([&, a] { return a->getChannelInfo(&info); }), ASE_OK);
    EXPECT_EQ(info.isActive, 1);
    info.channel = 0;
    ASSERT_EQ(inApp([&, a] { return a->getChannelInfo(&info); }), ASE_OK);
    EXPECT_EQ(info.isActive, 0);
    ASSERT_EQ(inApp([&, a] { return a->getLatencies(&in, &out); }), ASE_OK);
    EXPECT_EQ(in, 256);
    EXPECT_EQ(out, 270 + 256);
    // Half 1 follows half 0; every buffer starts silent.
    for (const ASIOBufferInfo& b : host_.infos) {
        // Both halves of a channel lie in one block, 256 frames * 4 bytes = 1024 bytes apart,
        // which is why the scan below can cover 2048 bytes starting from half 0.
        EXPECT_EQ(static_cast<char*>(b.buffers[1]) - static_cast<char*>(b.buffers[0]), 256 * 4);
        const auto* bytes = static_cast<const unsigned char*>(b.buffers[0]);
        EXPECT_TRUE(std::all_of(bytes, bytes + 2 * 256 * 4, [](unsigned char c) { return c == 0; }));
    }
    // Inputs clock the switches: only the capture slots carry events.
    EXPECT_TRUE(driver::SlotHasEvent(a, 0));
    EXPECT_TRUE(driver::SlotHasEvent(a, 1));
    EXPECT_FALSE(driver::SlotHasEvent(a, 2));
    ULONG length = 0;
    driver::SlotBuffer(a, 2, &length);
    // Only one output was asked for, yet the slot has room for both device channels: 256 frames *
    // 2 channels * 4 bytes = 2048.
    EXPECT_EQ(length, 256u * 2 * 4) << "a slot holds every channel of its direction";
}

TEST_F(BuffersTest, TheOfferedSizeIsOneTheSetUpAccepts) {
    bringUpLoopback();
    storeSetting(u"buffer_size_index", 0);  // 64 frames, below the 96000 Hz smallest
    IASIO* a = initDriver();
    ASSERT_EQ(inApp([a] { return a->setSampleRate(96000); }), ASE_OK);
    int32_t mn = 0, mx = 0, pref = 0, gran = 0;
    // The stored 64 frames are raised to the 128 that 96000 Hz requires. The preferred size is
    // then passed straight to the set-up, which would refuse 64.
    ASSERT_EQ(inApp([&, a] { return a->getBufferSize(&mn, &mx, &pref, &gran); }), ASE_OK);
    EXPECT_EQ(pref, 128);
    host_.want({{true, 0}, {false, 0}});
    EXPECT_EQ(createBuffersFor(pref), ASE_OK);
    int32_t in = 0, out = 0;
    ASSERT_EQ(inApp([&, a] { return a->getLatencies(&in, &out); }), ASE_OK);
    EXPECT_EQ(in, 128);
}

// One refused set-up: the call receives the fixture and its own list of channels, so it can put a
// fault in place before it runs createBuffers.
struct BadSetUp {
    const char* name;
    std::function<ASIOError(BuffersTest&, std::vector<ASIOBufferInfo>&)> call;
    ASIOError expect;
};

// All cases run against the same driver object one after another, so anything a refused set-up
// left behind would also disturb the cases after it.
TEST_F(BuffersTest, EveryRefusedSetUpLeavesNothingBehind) {
    bringUpLoopback();
    IASIO* a = initDriver();
    ASIOCallbacks* cb = &TestHost::callbacks();
    auto infos = [](std::vector<std::pair<bool, int32_t>> list) {
        std::vector<ASIOBufferInfo> v;
        for (auto [in, ch] : list) v.push_back({in ? ASIOTrue : ASIOFalse, ch, {nullptr, nullptr}});
        return v;
    };
    using V = std::vector<ASIOBufferInfo>;
    // A size outside the limits is an invalid mode, other bad arguments are invalid parameters.
    // Five entries exceed the 2 + 2 channels, and 32 and 4128 lie just outside 64 to 4096. The bad
    // channels stand second or third in their lists, so checking only the first entry would not
    // find them.
    const std::vector<std::pair<BadSetUp, V>> cases = {
        {{"no infos", [cb](BuffersTest& t, V&) { return t.createWith(nullptr, 1, 256, cb); }, ASE_InvalidParameter}, infos({{false, 0}})},
        {{"no callbacks", [](BuffersTest& t, V& v) { return t.createWith(v.data(), 1, 256, nullptr); }, ASE_InvalidParameter}, infos({{false, 0}})},
        {{"count 0", [cb](BuffersTest& t, V& v) { return t.createWith(v.data(), 0, 256, cb); }, ASE_InvalidParameter}, infos({{false, 0}})},
        {{"count -1", [cb](BuffersTest& t, V& v) { return t.createWith(v.data(), -1, 256, cb); }, ASE_InvalidParameter}, infos({{false, 0}})},
        {{"count above the channels", [cb](BuffersTest& t, V& v) { return t.createWith(v.data(), 5, 256, cb); }, ASE_InvalidParameter},
         infos({{false, 0}, {false, 1}, {true, 0}, {true, 1}, {true, 0}})},
        {{"size below the smallest", [cb](BuffersTest& t, V& v) { return t.createWith(v.data(), 1, 32, cb); }, ASE_InvalidMode}, infos({{false, 0}})},
        {{"size above the largest", [cb](BuffersTest& t, V& v) { return t.createWith(v.data(), 1, 4128, cb); }, ASE_InvalidMode}, infos({{false, 0}})},
        {{"negative channel", [cb](BuffersTest& t, V& v) { return t.createWith(v.data(), 2, 256, cb); }, ASE_InvalidParameter}, infos({{true, 0}, {false, -1}})},
        {{"channel out of range", [cb](BuffersTest& t, V& v) { return t.createWith(v.data(), 2, 256, cb); }, ASE_InvalidParameter}, infos({{false, 0}, {true, 2}})},
        {{"channel twice", [cb](BuffersTest& t, V& v) { return t.createWith(v.data(), 3, 256, cb); }, ASE_InvalidParameter}, infos({{false, 1}, {true, 0}, {false, 1}})},
        {{"first allocation refused", [cb](BuffersTest& t, V& v) {
              return t.inApp([&] {
                  // The second argument is the number of allocations that still succeed: none
                  // here, five in the next case, which fails with part of the memory already taken
                  // and has to give it back.
                  platform::failHeapAllocations(1, 0, true);
                  return t.asio_->createBuffers(v.data(), 2, 256, cb);
              });
          }, ASE_NoMemory}, infos({{true, 0}, {false, 1}})},
        {{"a host buffer refused", [cb](BuffersTest& t, V& v) {
              return t.inApp([&] {
                  platform::failHeapAllocations(1, 5, true);  // after the four slots and one host buffer
                  return t.asio_->createBuffers(v.data(), 2, 256, cb);
              });
          }, ASE_NoMemory}, infos({{true, 0}, {false, 1}})},
        {{"slot event refused", [cb](BuffersTest& t, V& v) {
              return t.inApp([&] {
                  // The last argument lets that many calls through first: one event here, two
                  // control requests in the kernel case below.
                  platform::failWin32Call(platform::Win32Call::CreateEvent, 8, 1, 1);  // after the session's own
                  return t.asio_->createBuffers(v.data(), 2, 256, cb);
              });
          }, ASE_NoMemory}, infos({{true, 0}, {false, 1}})},
        {{"kernel refuses the set-up", [cb](BuffersTest& t, V& v) {
              return t.inApp([&] {
                  // ACQUIRE and SET_SAMPLE_RATE pass, CREATE_BUFFERS is refused.
                  platform::failWin32Call(platform::Win32Call::DeviceIoControl, 31, 1, 2);
                  // A refusal by the kernel comes back as a hardware malfunction, unlike the
                  // refused memory and events above, which report no memory.
                  return t.asio_->createBuffers(v.data(), 2, 256, cb);
              });
          }, ASE_HWMalfunction}, infos({{true, 0}, {false, 1}})},
    };
    // Taken after initDriver, so the driver's own allocations are part of the baseline and only
    // what a set-up adds can show.
    const long long heapBefore = inApp([] { return platform::heapStatistics().live(); });
    // Copies each pair, because the table is const and createBuffers takes a writable array.
    for (auto [c, v] : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(*this, v), c.expect);
        // Faults are cleared before the checks, so one that was not used up cannot hit
        // getLatencies or the next case.
        platform::clearHeapFaults();
        platform::clearWin32Faults();
        EXPECT_EQ(driver::State(a), driver::kInitialized);
        EXPECT_EQ(platform::heapStatistics().live(), heapBefore) << "nothing stays allocated";
        int32_t in = 0, out = 0;
        EXPECT_EQ(inApp([&] { return a->getLatencies(&in, &out); }), ASE_OK);
    }
    // Dispose and set up again, twice over.
    for (int round = 0; round < 2; ++round) {
        host_.want({{true, 1}, {false, 0}});
        ASSERT_EQ(createBuffersFor(64 * (round + 1)), ASE_OK);
        // The rounds use 64 and then 128 frames, so a size kept from the first round would show in
        // the second.
        EXPECT_EQ(driver::BufferFrames(a), 64u * (round + 1));
        EXPECT_EQ(inApp([a] { return a->disposeBuffers(); }), ASE_OK);
        // With the buffers gone a second dispose has nothing to release and says so. The heap is
        // back at the baseline after every round, so a leak in one set-up cannot hide behind the
        // next.
        EXPECT_EQ(inApp([a] { return a->disposeBuffers(); }), ASE_NotPresent);
        EXPECT_EQ(platform::heapStatistics().live(), heapBefore);
    }
}

}  // namespace
}  // namespace ua::test
