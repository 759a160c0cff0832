#pragma once

// The process-wide container that builds, owns and polls every service, and
// the per-instance services that bind one processor to it.
//
// One GlobalServices per process, reached only through getGlobalServices: the
// first processor makes it (its constructor runs the whole start-up on that
// thread, under the lookup's mutex), later ones share it, and the last one to
// let go ends it; a processor after that makes a new one. Its members are
// public and read directly by the instances, the processor and the editor.
//
// Start-up waits on a host's thread, so every wait is bounded: a service that
// never answers fails the start-up instead of hanging the host.

#include "core/future.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class BlobStore;
class CaptureQueueManager;
class Library;
class UserManager;
class Analytics;
class LocalDatabase;
class LocalContentLoader;
class UIResourceManager;
class NativeComponentRegistry;
class PresetLoadSave;
namespace backendAPI
{
class BackendAPI;
}
namespace signalFlow
{
class SignalFlow;
}

class GlobalServices
{
public:
    // A JUCE timer that calls one callable (message thread). Destroying it stops it.
    class Timer : public juce::Timer
    {
    public:
        explicit Timer(std::function<void()> callback);
        ~Timer() override;
        void timerCallback() override;

    private:
        std::function<void()> callback;
    };

    // The start-up; only getGlobalServices calls it. Throws what a failing
    // step throws, after releasing what it made.
    GlobalServices();
    // Uninstalls the look-and-feel, stops the tick, then releases the
    // services in the reverse order of the members.
    ~GlobalServices();

    GlobalServices(const GlobalServices&) = delete;
    GlobalServices& operator=(const GlobalServices&) = delete;

    // One 1000 ms tick: each service's periodic step, then tickCount. A step
    // that throws is logged and ends the tick uncounted. Public so that tests,
    // which run no message loop, can drive it.
    void tick();

    std::shared_ptr<BlobStore> blobStore;
    std::shared_ptr<CaptureQueueManager> captureQueueManager;
    std::shared_ptr<Library> library;
    std::shared_ptr<UserManager> userManager;
    std::shared_ptr<Analytics> analytics;
    std::shared_ptr<backendAPI::BackendAPI> backendAPI;
    std::shared_ptr<LocalDatabase> localDatabase;
    std::shared_ptr<LocalContentLoader> contentLoader;
    std::shared_ptr<UIResourceManager> uiResourceManager;
    std::shared_ptr<NativeComponentRegistry> nativeComponentRegistry;
    std::unique_ptr<Timer> timer;
    std::atomic<std::int32_t> tickCount{0};

    // Tests: when set, called as each step of the start-up and of the
    // teardown begins, with the container and the step's name.
    static inline std::function<void(const GlobalServices&, const char* step)> stepObserverForTests;

    // How long the start-up waits for each service's answer (session
    // restore, user checks, migrations). Tests shorten it.
    static std::chrono::milliseconds startupWaitLimit();
    static void setStartupWaitLimit(std::chrono::milliseconds limit);

    // Makes the library from the container's services made before it
    // (database, backend client, content loader, user manager, blob store).
    // Empty, as by default: the Library itself. Tests hand the container a
    // library that misbehaves this way; set it before the container is made.
    using LibraryFactory = std::function<std::shared_ptr<Library>(const GlobalServices&)>;
    static void setLibraryFactory(LibraryFactory factory);

private:
    void start();
    void releaseAll();
};

// The resources folder, the first of: $GRAVELUME_RESOURCES_DIR when set and
// not empty (tests and development point it at a build's Resources); the
// program's own folder, found from the running program's file; the install
// prefix's share/QDX/Gravelume/Resources.
std::filesystem::path getResourcesDirectory();

// The choice getResourcesDirectory makes, from the override (empty: none),
// the absolute path of the running program's file (the executable, or a
// plug-in's shared object) and the install prefix. The program's own folder
// is `resources` beside its file (the standalone program, as built and as
// installed) or, for a file at <bundle>/Contents/<architecture>/<file>, the
// bundle's Contents/Resources; it counts only when it is a folder.
std::filesystem::path chooseResourcesDirectory(const std::string& overrideFolder,
                                               const std::filesystem::path& programFile,
                                               const std::filesystem::path& installPrefix);

// The live container, or a new one (whose start-up runs under the lookup's
// mutex, so two threads never make two). A failed start-up passes its
// exception on and leaves nothing behind: the next call starts afresh.
std::shared_ptr<GlobalServices> getGlobalServices();

// What one processor instance owns: its share of the container, its signal
// flow and preset loader, and the 100 ms poll that tells the editor when the
// signal flow changed.
class InstanceServices
{
public:
    // standalone: the signal flow's flag (set in the standalone program only).
    explicit InstanceServices(bool standalone);
    // Stops the poll, then releases the preset loader, the signal flow and
    // the container, in that order.
    ~InstanceServices();

    InstanceServices(const InstanceServices&) = delete;
    InstanceServices& operator=(const InstanceServices&) = delete;

    // The poll: raises dirty when the signal flow reports a change.
    void tick();

    std::shared_ptr<GlobalServices> globalServices;
    std::shared_ptr<signalFlow::SignalFlow> signalFlow;
    std::shared_ptr<PresetLoadSave> presetLoadSave;
    std::int32_t seenTickCount = 0; // the editor's alone
    std::atomic<bool> dirty{false};
    std::unique_ptr<GlobalServices::Timer> timer;
};
