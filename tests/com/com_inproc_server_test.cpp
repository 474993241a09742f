// In-process servers: CoCreateInstance and CoGetClassObject find the module the
// registry names, load it once per process, create through the kit's class
// factory, and unload a server only when its DllCanUnloadNow agrees.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/heapapi.h"
#include "platform/win32/libloaderapi.h"
#include "platform/win32/objbase.h"
#include "platform/win32/process.h"
#include "platform/win32/winerror.h"
#include "platform/win32/winreg.h"
#include "tests/com/test_server.h"
#include "tests/support/machine_fixture.h"

namespace {

// The letter case matters: the tests look the module up in other cases and then expect exactly
// this spelling back from GetModuleFileNameW.
constexpr char16_t kServerPath[] = u"C:\\Program Files\\Test\\TestServer.dll";

// Writes the InprocServer32 key of the class under HKEY_CLASSES_ROOT, where COM looks for the
// module that serves it. GUID text is plain ASCII, so widening it one char at a time gives valid
// UTF-16. A failed ASSERT returns from this helper only; the calling test goes on with the failure
// recorded.
void registerClass(const CLSID& clsid, const std::u16string& modulePath) {
    std::u16string key = u"CLSID\\";
    for (char c : platform::guidText(clsid)) key.push_back(static_cast<char16_t>(c));
    key += u"\\InprocServer32";
    HKEY server = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &server, nullptr),
              ERROR_SUCCESS);
    // A null value name sets the key's default value. The size is in bytes and counts the
    // terminator: the 36 characters of kServerPath give (36 + 1) * 2 = 74.
    ASSERT_EQ(RegSetValueExW(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(modulePath.c_str()),
                             static_cast<DWORD>((modulePath.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(server);
}

// Gives a test a machine with the server module installed and three classes registered to it, plus
// one host process. Loaded modules and COM apartments belong to a process, so checks on them have
// to run inside the host as well.
class InprocServerTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        platform::installModuleFile(kServerPath, TEST_COM_SERVER);
        registerClass(CLSID_TestCounter, kServerPath);
        registerClass(CLSID_TestRefusing, kServerPath);
        // g_Templates has no entry for this class, so the registry lookup and the load succeed and
        // the refusal comes from the module itself.
        registerClass(CLSID_TestAbsent, kServerPath);
        host_ = std::make_unique<platform::UserProcess>("host.exe");
    }
    void TearDown() override {
        // The process lives on the simulated machine, so it has to end before the base class takes
        // the machine down.
        host_.reset();
        MachineTest::TearDown();
    }

    // Runs in the host process's own thread, with COM initialised around it.
    template <class F>
    void inHost(F&& body) {
        // A failed ASSERT in the body returns from the body alone, so CoUninitialize still runs
        // after it. If CoInitializeEx fails, the body is skipped.
        host_->run([&] {
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            body();
            CoUninitialize();
        });
    }

    // GetModuleHandleW takes no reference, so asking does not itself keep the server loaded.
    static bool serverLoaded() { return GetModuleHandleW(u"testserver.dll") != nullptr; }
    // Asks the module for its own count of live kit objects, class factories included. The export
    // is looked up on each call, since the module can be unloaded and loaded again in between. A
    // missing export gives -1, which no test expects, so it cannot pass for an empty server.
    static LONG serverObjects() {
        HMODULE module = GetModuleHandleW(u"testserver.dll");
        auto count = reinterpret_cast<TestServerObjectsFunction>(GetProcAddress(module, "TestServerObjects"));
        return count != nullptr ? count() : -1;
    }

    std::unique_ptr<platform::UserProcess> host_;
};

TEST_F(InprocServerTest, CreatesThroughTheRegisteredModuleWithOneIdentity) {
    inHost([&] {
        ITestCounter* counter = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                                   reinterpret_cast<void**>(&counter)),
                  S_OK);
        // Next() returns ++value_ and value_ starts at 0, so a fresh object counts from 1.
        EXPECT_EQ(counter->Next(), 1);
        EXPECT_EQ(counter->Next(), 2);

        // The module is known by its installed path, in its installed letter case.
        HMODULE module = GetModuleHandleW(u"TESTSERVER.DLL");
        ASSERT_NE(module, nullptr);
        WCHAR path[MAX_PATH];
        // The returned length leaves out the terminator, so it equals the string's size, 36.
        ASSERT_EQ(GetModuleFileNameW(module, path, MAX_PATH), std::u16string(kServerPath).size());
        EXPECT_EQ(std::u16string(path), kServerPath);

        IUnknown* unknown = nullptr;
        ASSERT_EQ(counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
        IUnknown* again = nullptr;
        // COM identity: a query for IUnknown must give the same pointer whichever interface of the
        // object it goes through.
        ASSERT_EQ(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
        EXPECT_EQ(unknown, again);
        // Starts non-null, so the check for null proves that a refused query clears the pointer.
        void* other = reinterpret_cast<void*>(1);
        EXPECT_EQ(counter->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
        EXPECT_EQ(other, nullptr);

        // A second object comes from the same load of the module.
        ITestCounter* second = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                                   reinterpret_cast<void**>(&second)),
                  S_OK);
        EXPECT_EQ(second->Next(), 1);
        EXPECT_EQ(serverObjects(), 2);

        again->Release();
        unknown->Release();
        // The creation and the two IUnknown queries took one reference each and the refused query
        // took none, so with the other two given back this release goes from 1 to 0.
        EXPECT_EQ(counter->Release(), 0u);
        EXPECT_EQ(serverObjects(), 1);
        second->Release();
        EXPECT_EQ(serverObjects(), 0);
    });
}

TEST_F(InprocServerTest, ReportsWhyAClassCannotBeMade) {
    platform::installModuleFile(u"C:\\Program Files\\Test\\NotAModule.dll", "/nonexistent/not_a_module.so");
    registerClass(platform::guidFromText("{6B1F0C52-3D8E-4A77-9E21-5C4D7A0B9F30}"), u"C:\\Missing\\Gone.dll");
    registerClass(platform::guidFromText("{6B1F0C52-3D8E-4A77-9E21-5C4D7A0B9F31}"),
                  u"C:\\Program Files\\Test\\NotAModule.dll");
    struct Case {
        const char* what;
        CLSID clsid;
        IID iid;
        HRESULT expected;
    };
    // The rows fail at successive stages: the registry lookup, finding the file, loading it, the
    // module's own class table, the create function, and the query on the finished object.
    // CreateRefused returns null without reporting an HRESULT, which the factory turns into
    // E_OUTOFMEMORY. In the last row an object does get made and must be destroyed again, which
    // the object count after the loop checks.
    const Case cases[] = {
        {"not registered", platform::guidFromText("{6B1F0C52-3D8E-4A77-9E21-5C4D7A0B9F99}"), IID_ITestCounter,
         REGDB_E_CLASSNOTREG},
        {"module file missing", platform::guidFromText("{6B1F0C52-3D8E-4A77-9E21-5C4D7A0B9F30}"), IID_ITestCounter,
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"module file not loadable", platform::guidFromText("{6B1F0C52-3D8E-4A77-9E21-5C4D7A0B9F31}"),
         IID_ITestCounter, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"module does not serve the class", CLSID_TestAbsent, IID_ITestCounter, CLASS_E_CLASSNOTAVAILABLE},
        {"create function gives no object", CLSID_TestRefusing, IID_ITestCounter, E_OUTOFMEMORY},
        {"interface not offered", CLSID_TestCounter, IID_IClassFactory, E_NOINTERFACE},
    };
    inHost([&] {
        for (const Case& c : cases) {
            void* object = reinterpret_cast<void*>(1);
            EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, c.iid, &object), c.expected) << c.what;
            EXPECT_EQ(object, nullptr) << c.what;
        }
        EXPECT_EQ(serverObjects(), 0) << "a refused creation leaves no object";
    });
    // inHost has already closed its apartment, so the host's thread is without COM here although
    // the class is registered.
    host_->run([&] {
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, &object),
                  CO_E_NOTINITIALIZED);
    });
}

TEST_F(InprocServerTest, UnloadsOnlyWhenTheServerAgrees) {
    // Declared outside the lambdas because the last object made in the first run is used and
    // released in the second.
    ITestCounter* counter = nullptr;
    inHost([&] {
        ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                                   reinterpret_cast<void**>(&counter)),
                  S_OK);
        CoFreeUnusedLibraries();
        EXPECT_TRUE(serverLoaded()) << "an object is alive";
        EXPECT_EQ(counter->Next(), 1);
        counter->Release();

        // A server lock keeps the module without any object.
        IClassFactory* factory = nullptr;
        ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)),
                  S_OK);
        // The lock is counted for the module, not for this factory, so it outlasts the Release
        // below and a factory fetched later can undo it.
        factory->LockServer(TRUE);
        factory->Release();
        CoFreeUnusedLibraries();
        EXPECT_TRUE(serverLoaded()) << "the server is locked";
        ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)),
                  S_OK);
        factory->LockServer(FALSE);
        factory->Release();
        CoFreeUnusedLibraries();
        EXPECT_FALSE(serverLoaded());

        // The last apartment's end asks as well: a live object keeps the module.
        ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                                   reinterpret_cast<void**>(&counter)),
                  S_OK);
    });
    // No apartment is open here, yet the direct pointer still works because the module stayed
    // loaded. Releasing the object does not unload anything by itself; the next pair of initialise
    // and uninitialise ends a last apartment once more, and that is when the server is asked
    // again.
    host_->run([&] {
        EXPECT_TRUE(serverLoaded()) << "the last CoUninitialize kept a server in use";
        EXPECT_EQ(counter->Next(), 1);
        counter->Release();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
        EXPECT_FALSE(serverLoaded()) << "the last CoUninitialize unloads an unused server";
    });
}

TEST_F(InprocServerTest, AggregatedObjectDelegatesToItsOuter) {
    // An outer unknown that counts what reaches it and hands out nothing.
    struct Outer final : IUnknown {
        // Tallies of calls, not a reference count: Release counts up too, and nothing deletes the
        // object, which lives on the stack.
        int addRefs = 0, releases = 0, queries = 0;
        HRESULT QueryInterface(REFIID, void** ppv) override {
            ++queries;
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ULONG AddRef() override { return static_cast<ULONG>(++addRefs); }
        ULONG Release() override { return static_cast<ULONG>(++releases); }
    } outer;
    inHost([&] {
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, &outer, CLSCTX_INPROC_SERVER, IID_ITestCounter, &object),
                  E_NOINTERFACE)
            << "an aggregating outer asks for the inner unknown only";
        EXPECT_EQ(object, nullptr);

        IUnknown* inner = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&inner)),
                  S_OK);
        ITestCounter* counter = nullptr;
        // The inner unknown answers this itself through NonDelegatingQueryInterface. The AddRef()
        // made there is the delegating one, so it lands on the outer.
        ASSERT_EQ(inner->QueryInterface(IID_ITestCounter, reinterpret_cast<void**>(&counter)), S_OK);
        // The inner query's reference went to the outer (the object's interfaces forward there).
        EXPECT_EQ(outer.addRefs, 1);
        counter->AddRef();
        counter->Release();
        void* none = nullptr;
        counter->QueryInterface(IID_IClassFactory, &none);
        // The query's reference and the explicit AddRef make 2. The IClassFactory query never
        // reaches the counter's own lookup; it is the single query the outer saw and refused.
        EXPECT_EQ(outer.addRefs, 2);
        EXPECT_EQ(outer.releases, 1);
        EXPECT_EQ(outer.queries, 1);
        counter->Release();  // the outer's, as an aggregating outer gives back what a query gave it
        // References taken through counter were counted by the outer, so the inner count is still
        // the 1 from creation and this release destroys the object.
        EXPECT_EQ(inner->Release(), 0u);
        EXPECT_EQ(serverObjects(), 0);
    });
}

}  // namespace

namespace {

// A server's operator new allocates from the process heap: counted, and a
// refusal reaches the module as std::bad_alloc.
TEST_F(InprocServerTest, ModuleAllocationsGoThroughTheProcessHeap) {
    host_->run([&] {
        HMODULE module = LoadLibraryW(kServerPath);
        ASSERT_NE(module, nullptr);
        auto allocate = reinterpret_cast<TestServerAllocateFunction>(GetProcAddress(module, "TestServerAllocate"));
        ASSERT_NE(allocate, nullptr);
        auto before = platform::heapStatistics();
        EXPECT_TRUE(allocate(100));
        auto after = platform::heapStatistics();
        // new char[100] is one heap allocation and delete[] gives it back, so the total rises by
        // one while the live figure stays as it was.
        EXPECT_EQ(after.allocations - before.allocations, 1u);
        EXPECT_EQ(after.live(), before.live());

        // Only one allocation is refused: the first call below catches std::bad_alloc and returns
        // false, and the second succeeds again.
        platform::failHeapAllocations(1, 0, true);
        EXPECT_FALSE(allocate(100));
        EXPECT_TRUE(allocate(100));
        // LoadLibraryW took the only reference in this process, so a single FreeLibrary unloads
        // the module.
        EXPECT_TRUE(FreeLibrary(module));
        EXPECT_EQ(GetModuleHandleW(kServerPath), nullptr);
    });
}

}  // namespace
