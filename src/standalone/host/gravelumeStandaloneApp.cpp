/*
 * Runs the plug-in as a program of its own. On start it builds settings, device manager,
 * processor, holder, editor and window in that order; shutdown takes them down and saves the mute.
 * Quit requests from the window or the editor's host let the editor ask the user first, then close
 * modal dialogs and try again until none is left, and a signal skips the question. What the host,
 * the processor and the signal handler need to reach sits in namespace-level variables, while
 * delayed callbacks reach the application through a weak pointer that expires with it.
 */
#include "standalone/host/gravelumeStandaloneApp.h"

#include "core/logging.h"
#include "core/platform.h"
#include "core/programVersion.h"
#include "gravelumePluginEditor.h"
#include "gravelumePluginProcessor.h"
#include "services/services.h"
#include "services/signalFlow/signalFlow.h"
#include "standalone/standaloneHost.h"

#include "gravelumeRevision.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

namespace gravelumeStandaloneAppDetail
{
// Larger than any settings file the program writes by far (a chain's state
// is some kilobytes), small enough to read at start without a thought.
constexpr std::uintmax_t largestSettingsFile = 64u << 20;

constexpr const char* muteInputKey = "muteInput";

std::atomic<bool> inputMuted{false};
// Set by initialise before the processor is made and cleared by shutdown after the processor is
// gone; readers have to expect null outside that span.
std::atomic<juce::AudioDeviceManager*> deviceManager{nullptr};
// The application whose run the editor's host serves; null outside a run.
GravelumeStandaloneApp* runningApp = nullptr;

// volatile sig_atomic_t is the type that a signal handler may portably write; logging, locking or
// quitting from the handler itself would not be allowed.
volatile std::sig_atomic_t quitSignalled = 0;

extern "C" void onQuitSignal(int)
{
    quitSignalled = 1;
}

juce::AudioDeviceManager* publishedDeviceManager()
{
    return deviceManager.load();
}

// The editor's host in this program.
class ProgramHost final : public StandaloneHost
{
public:
    juce::ResizableWindow* hostWindowOf(juce::Component& editor) override
    {
        // Asked while the window is being built too, from the editor's
        // hierarchy change: the window is whatever holds the editor.
        return dynamic_cast<GravelumeStandaloneWindow*>(editor.getTopLevelComponent());
    }

    void requestQuit() override
    {
        if (runningApp != nullptr)
            runningApp->systemRequestedQuit();
    }

    void showAudioSettings() override
    {
        juce::AudioDeviceManager* manager = deviceManager.load();
        if (manager == nullptr)
            return;
        // Up to 256 channels in each direction, listed singly; the MIDI input and output selectors
        // are left out, and the advanced options show without a button.
        auto selector = std::make_unique<juce::AudioDeviceSelectorComponent>(*manager, 0, 256, 0, 256, false, false,
                                                                              false, false);
        selector->setSize(500, 450);
        juce::DialogWindow::LaunchOptions dialog;
        dialog.dialogTitle = "Audio/MIDI Settings";
        dialog.dialogBackgroundColour =
            juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId);
        // The dialog takes over the selector, so the unique_ptr has to let go of it here or it
        // would be deleted twice.
        dialog.content.setOwned(selector.release());
        dialog.escapeKeyTriggersCloseButton = true;
        dialog.useNativeTitleBar = true;
        dialog.resizable = false;
        // Returns at once and leaves the dialog modal, which is how quitApplication later finds
        // and closes it.
        dialog.launchAsync();
    }

    bool isInputMuted() override { return inputMuted.load(); }

    void setInputMuted(bool muted) override
    {
        // Stored before the callback runs, so a listener that asks isInputMuted sees the new
        // value. The callback also runs when the value did not change.
        inputMuted.store(muted);
        if (onMuteChanged)
            onMuteChanged();
    }

    // There is one slot: a new callback replaces the earlier one, and an empty function removes
    // it. The host is a static object, so a callback left here stays beyond the editor that set
    // it.
    void setInputMuteChanged(std::function<void()> onChange) override { onMuteChanged = std::move(onChange); }

    std::string getAudioDeviceName() override
    {
        juce::AudioDeviceManager* manager = deviceManager.load();
        juce::AudioIODevice* device = manager != nullptr ? manager->getCurrentAudioDevice() : nullptr;
        return device != nullptr ? device->getName().toStdString() : std::string("Unknown");
    }

private:
    std::function<void()> onMuteChanged;
};

ProgramHost& programHost()
{
    static ProgramHost host;
    return host;
}

// JUCE's current wrapper type, standalone only while the processor is
// constructed: the processor records it then, for its whole life.
struct StandaloneWrapperScope
{
    StandaloneWrapperScope() { set(juce::AudioProcessor::wrapperType_Standalone); }
    ~StandaloneWrapperScope() { set(juce::AudioProcessor::wrapperType_Undefined); }
    static void set(juce::AudioProcessor::WrapperType type)
    {
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = type;
        juce::AudioProcessor::setTypeOfNextNewPlugin(type);
    }
    StandaloneWrapperScope(const StandaloneWrapperScope&) = delete;
    StandaloneWrapperScope& operator=(const StandaloneWrapperScope&) = delete;
};

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    // The names stay empty because openSettings hands PropertiesFile an explicit file, so no path
    // is put together from them.
    options.applicationName = {};
    options.filenameSuffix = {};
    options.folderName = {};
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    // A change is written by a timer three seconds later; shutdown does not wait for that and
    // saves by itself.
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}
} // namespace gravelumeStandaloneAppDetail

namespace detail = gravelumeStandaloneAppDetail;

// Watches for SIGTERM and SIGINT. The handler only sets a flag; a timer on
// the message thread turns it into the quit.
class GravelumeStandaloneApp::SignalWatch final : private juce::Timer
{
public:
    explicit SignalWatch(GravelumeStandaloneApp& owner) : app(owner)
    {
        // Cleared before the handlers go in, so that a signal left over from an earlier run in
        // this process does not end the new one.
        detail::quitSignalled = 0;
        struct sigaction action = {};
        action.sa_handler = &detail::onQuitSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, &previousTerm);
        sigaction(SIGINT, &action, &previousInt);
        // The flag is polled every 50 ms, so a signal is acted on about that soon, provided the
        // message thread is free to run timers.
        startTimer(50);
    }

    ~SignalWatch() override
    {
        // The timer stops first, then the handlers that were in place before the watch come back.
        stopTimer();
        sigaction(SIGTERM, &previousTerm, nullptr);
        sigaction(SIGINT, &previousInt, nullptr);
    }

    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    void timerCallback() override
    {
        if (detail::quitSignalled == 0)
            return;
        detail::quitSignalled = 0;
        // Set before quitting: when dialogs are open, quitApplication comes back through
        // systemRequestedQuit, which must then skip the editor's question.
        app.quittingWithoutAsking = true;
        app.quitApplication();
    }

    GravelumeStandaloneApp& app;
    struct sigaction previousTerm = {};
    struct sigaction previousInt = {};
};

GravelumeStandaloneApp::GravelumeStandaloneApp() : GravelumeStandaloneApp(Options{}) {}

// self is a shared pointer to this object's address, owned by the application alone. Asynchronous
// callbacks keep a weak pointer to it, and once the application is destroyed their lock() gives
// null and they do nothing.
GravelumeStandaloneApp::GravelumeStandaloneApp(Options appOptions)
    : options(std::move(appOptions)), self(std::make_shared<GravelumeStandaloneApp*>(this))
{
    if (!options.makeProcessor)
        options.makeProcessor = [] { return std::make_unique<GravelumePluginProcessor>(); };
    if (!options.stopMessageLoop)
        options.stopMessageLoop = [] { juce::JUCEApplicationBase::quit(); };
}

GravelumeStandaloneApp::~GravelumeStandaloneApp() = default;

const juce::String GravelumeStandaloneApp::getApplicationName()
{
    return "Gravelume";
}

const juce::String GravelumeStandaloneApp::getApplicationVersion()
{
    return qdx::core::programVersion;
}

bool GravelumeStandaloneApp::moreThanOneInstanceAllowed()
{
    return true;
}

juce::String GravelumeStandaloneApp::windowTitle()
{
    return juce::String("Gravelume v") + qdx::core::programVersion + " (" + GRAVELUME_REVISION + ")";
}

juce::File GravelumeStandaloneApp::settingsFile()
{
    const std::filesystem::path folder = qdx::core::getDataFolder();
    // The empty File is the sign for openSettings that nothing can be stored.
    if (folder.empty())
        return {};
    return juce::File((folder / "settings.xml").string());
}

std::unique_ptr<juce::PropertiesFile> GravelumeStandaloneApp::openSettings(const juce::File& file)
{
    const auto options = detail::settingsOptions();
    if (file == juce::File())
    {
        LOG_WARNING("There is no data folder: the settings start with their defaults and are not saved");
        return std::make_unique<juce::PropertiesFile>(juce::File(), options);
    }
    const std::filesystem::path path(file.getFullPathName().toStdString());
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A missing file passes on, since the first save creates it. A status that cannot be
    // determined is neither not_found nor regular, so it ends in the unsaved defaults below.
    if (status.type() != std::filesystem::file_type::not_found)
    {
        const bool regular = status.type() == std::filesystem::file_type::regular;
        // The size is asked of regular files alone, as file_size reports an error for other kinds.
        // The limit is 64 * 1048576 = 67108864 bytes: a file of exactly that size is still read,
        // one byte more is refused before anything is loaded.
        const std::uintmax_t size = regular ? std::filesystem::file_size(path, error) : 0;
        if (!regular || error || size > detail::largestSettingsFile)
        {
            LOG_WARNING("The settings file " << path.string()
                                             << (regular ? " is too large" : " is not a regular file")
                                             << ": the settings start with their defaults and are not saved");
            // Without a file the settings live in memory, and shutdown recognises them by the same
            // empty File and does not try to save.
            return std::make_unique<juce::PropertiesFile>(juce::File(), options);
        }
    }
    auto opened = std::make_unique<juce::PropertiesFile>(file, options);
    // JUCE counts a missing file as valid, so a first start logs nothing here.
    if (!opened->isValidFile())
        LOG_WARNING("The settings file " << path.string()
                                         << " could not be read: the settings start with their defaults");
    return opened;
}

bool GravelumeStandaloneApp::isInputMuted()
{
    return detail::inputMuted.load();
}

juce::AudioDeviceManager* GravelumeStandaloneApp::currentDeviceManager()
{
    return detail::deviceManager.load();
}

void GravelumeStandaloneApp::initialise(const juce::String&)
{
    detail::runningApp = this;
    standalone::installHost(&detail::programHost());
    GravelumePluginProcessor::setStandaloneDeviceManagerSource(&detail::publishedDeviceManager);
    if (options.handleSignals)
        signalWatch = std::make_unique<SignalWatch>(*this);

    // A failure at any step leaves what was already built in the members, for shutdown to take
    // down, and the message loop keeps running so that the alert can be shown.
    try
    {
        settings = openSettings(settingsFile());
        detail::inputMuted.store(settings->getBoolValue(detail::muteInputKey, false));

        deviceManager = std::make_unique<juce::AudioDeviceManager>();
        if (options.setUpDeviceManager)
            options.setUpDeviceManager(*deviceManager);
        // Published before the processor is made, so the source installed above can already return
        // the manager while the processor is being constructed.
        detail::deviceManager.store(deviceManager.get());

        const juce::String title = windowTitle();

        {
            // The block ends the scope right after construction, also when makeProcessor throws,
            // so the standalone type does not stick to processors made later.
            const detail::StandaloneWrapperScope standalone;
            processor = options.makeProcessor();
        }
        if (processor == nullptr)
            throw std::runtime_error("no processor was made");
        // The stored mute reaches the signal flow before the first block:
        // the editor's callback, which would set it too, comes after the
        // holder has started the audio.
        if (InstanceServices* services = processor->getInstanceServices())
        {
            signalFlow::SignalFlow& flow = *services->signalFlow;
            {
                // The state is written under its own lock, which is released before the graph is
                // committed.
                std::lock_guard lock(flow.stateLock);
                flow.state.inputMuted = detail::inputMuted.load();
            }
            flow.structureDirty = true;
            flow.commitGraphChanges(false);
        }

        holder = std::make_unique<StandalonePluginHolder>(*processor, *deviceManager, settings.get());

        {
            // The active editor, or a new one made active.
            const juce::ScopedLock lock(processor->getCallbackLock());
            editor.reset(processor->createEditorIfNeeded());
        }
        if (editor == nullptr)
            throw std::runtime_error("the processor made no editor");

        // The editor finds the window through its host (hostWindowOf) as
        // soon as the window holds it.
        window = std::make_unique<GravelumeStandaloneWindow>(settings.get(), title, *editor);
        // The close button takes the same path as the other requests, so the editor can ask first.
        // Capturing this is enough here because shutdown destroys the window.
        window->onClose = [this] { systemRequestedQuit(); };
        window->setVisible(true);
    }
    catch (const std::exception& e)
    {
        reportStartupFailure(juce::String("Initialization failed: ") + e.what());
    }
}

void GravelumeStandaloneApp::reportStartupFailure(const juce::String& message)
{
    QDX_LOG_AT("FATAL: ", message.toStdString());
    const auto alert = juce::MessageBoxOptions()
                           .withIconType(juce::MessageBoxIconType::InfoIcon)
                           .withTitle({})
                           .withMessage(message)
                           .withButton("Exit");
    // The alert does not block; the button number is ignored, so the loop is stopped however the
    // alert ends.
    juce::AlertWindow::showAsync(alert,
                                 [weak = std::weak_ptr<GravelumeStandaloneApp*>(self)](int)
                                 {
                                     if (auto alive = weak.lock())
                                         (*alive)->options.stopMessageLoop();
                                 });
}

void GravelumeStandaloneApp::shutdown()
{
    // The members are tested for null throughout, since initialise may have stopped half way. The
    // holder lets go of the processor first, while window, editor and processor still exist.
    if (holder != nullptr)
        holder->detachProcessor();
    // The window was built around a reference to the editor, so it goes before the editor does.
    window.reset();
    if (processor != nullptr)
    {
        const juce::ScopedLock lock(processor->getCallbackLock());
        // JUCE expects the processor to forget its active editor before that editor is deleted;
        // otherwise it would keep a dangling pointer. The callback lock guards the change.
        if (processor->getActiveEditor() == editor.get())
            processor->editorBeingDeleted(editor.get());
    }
    editor.reset();
    // The holder refers to the processor, the device manager and the settings, so it is destroyed
    // ahead of the processor.
    holder.reset();
    processor.reset();
    if (settings != nullptr)
    {
        settings->setValue(detail::muteInputKey, detail::inputMuted.load());
        // Settings that stand for no file (see openSettings) are not saved.
        const juce::ScopedLock lock(settings->getLock());
        // needsToBeSaved is true only when some value differs from what was last stored, so an
        // unchanged run does not write. A failed save is logged and the shutdown goes on.
        if (settings->getFile() != juce::File() && settings->needsToBeSaved() && !settings->save())
            LOG_ERROR("The settings could not be saved to " << settings->getFile().getFullPathName().toStdString());
    }
    detail::deviceManager.store(nullptr);

    signalWatch.reset();
    // When another application object has become the running one meanwhile, its registration is
    // left alone; the host is likewise removed only if it is still this program's.
    if (detail::runningApp == this)
    {
        detail::runningApp = nullptr;
        if (standalone::host() == &detail::programHost())
            standalone::installHost(nullptr);
    }
}

void GravelumeStandaloneApp::systemRequestedQuit()
{
    // Set by a signal: the user is not asked, neither now nor on the retries after closing
    // dialogs.
    if (quittingWithoutAsking)
    {
        quitApplication();
        return;
    }
    askEditorBeforeQuitting(
        [weak = std::weak_ptr<GravelumeStandaloneApp*>(self)]
        {
            const auto quit = [weak]
            {
                if (auto alive = weak.lock())
                    (*alive)->quitApplication();
            };
            // The editor may answer from another thread.
            if (juce::MessageManager::existsAndIsCurrentThread())
                quit();
            else
                juce::MessageManager::callAsync(quit);
        });
}

void GravelumeStandaloneApp::askEditorBeforeQuitting(std::function<void()> quit)
{
    // The editor asks the user first when published library changes were
    // not synchronised; without an editor of ours nobody needs asking.
    if (auto* ours = dynamic_cast<GravelumePluginEditor*>(editor.get()))
        ours->onSystemRequestedQuit(quit);
    else
        quit();
}

namespace
{
// JUCE's timer thread counts a new timer down from the last time it woke, so
// a timer added while it slept may fire early by that much (seen: 66 ms of
// 100 under load). The work waits until it is due all the same.
void callWhenDue(std::chrono::steady_clock::time_point due, std::function<void()> work)
{
    // Rounded up, so a remainder of 0.4 ms waits 1 ms and does not count as due. If a timer set
    // for 100 ms fires after 40, 60 ms are left and a new timer is started for them.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    if (left.count() <= 0)
    {
        work();
        return;
    }
    juce::Timer::callAfterDelay(static_cast<int>(left.count()),
                                [due, work = std::move(work)] { callWhenDue(due, work); });
}
} // namespace

void GravelumeStandaloneApp::quitApplication()
{
    juce::ModalComponentManager& modal = *juce::ModalComponentManager::getInstance();
    const int count = modal.getNumModalComponents();
    // Index 0 is the top-most: dismiss from the bottom up.
    std::vector<juce::Component::SafePointer<juce::Component>> open;
    // With three modal components this collects indexes 2, 1, 0. The list is taken before anything
    // is dismissed, and SafePointers turn null if closing one component deletes another.
    for (int index = count - 1; index >= 0; --index)
        open.emplace_back(modal.getModalComponent(index));
    for (auto& component : open)
        if (component != nullptr)
            component->exitModalState(0);

    // count is from before the dismissals, so the loop stops only on a pass that found nothing
    // open. With one dialog the first pass closes it, and the pass about 100 ms later finds 0 and
    // stops.
    if (count == 0)
    {
        options.stopMessageLoop();
        return;
    }
    // The pause lets the message loop deliver the dismissed components' callbacks. The retry
    // starts again at systemRequestedQuit, so the editor is asked afresh unless a signal started
    // the quit.
    callWhenDue(std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                [weak = std::weak_ptr<GravelumeStandaloneApp*>(self)]
                {
                    if (auto alive = weak.lock())
                        (*alive)->systemRequestedQuit();
                });
}
