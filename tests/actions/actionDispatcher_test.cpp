/*
 * Checks how action records are queued, handled one at a time and followed by a render, and how a
 * failure, thrown by a branch or delivered through a future, reaches the log and the user. Some
 * cases open a real editor and replace the branch of a record kind with setTestBranch; others run
 * a bare dispatcher on TestContext, which notes error texts with their thread and counts render
 * requests. Branches and log capture have to be in place before the dispatch, and with an editor
 * the message loop has to be pumped before results are read. The last case scans source text
 * instead of running anything.
 */
#include "actions/actionDispatcher.h"

#include "support/backendStandin.h"
#include "support/editorHost.h"
#include "support/logLines.h"
#include "support/realInput.h"
#include "support/servicesRig.h"

#include "core/uuid.h"
#include "editor/releaseOnMessageThread.h"
#include "services/backend/backendAPI.h"
#include "services/services.h"
#include "ui/core/component/action.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace actionDispatcher_test
{
namespace
{
using editorTest::EditorHost;
using editorTest::shownErrors;

const auto& servicesEnvironment = servicesTest::ServicesEnvironment::registerOnce();

// Removes the " (file.cpp:line)" tail, so expected texts stay valid when lines move in the
// sources.
const auto bare = testSupport::withoutSourceLocations;

// The lines the dispatcher and the editor wrote: the services started for
// the test log on their own threads, at their own pace.
std::vector<std::string> dispatchLines(const std::vector<std::string>& lines)
{
    // Picks lines by their source location, so it has to run before bare, which cuts that location
    // off. The order of the lines is kept.
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.find(" (actionDispatcher.cpp:") != std::string::npos ||
            line.find(" (gravelumePluginEditor.cpp:") != std::string::npos)
            out.push_back(line);
    return out;
}

std::vector<std::string> typeNames(const std::vector<ComparableAny>& records)
{
    // Keeps order and duplicates, so a record kind handled twice is listed twice.
    std::vector<std::string> names;
    for (const auto& record : records)
        names.push_back(readableTypeName(record.value.type()));
    return names;
}

template <typename Kind> std::string nameOf()
{
    // Goes through the same conversion as typeNames, so both sides of a comparison are spelled
    // alike whatever form the readable name takes.
    return readableTypeName(typeid(Kind));
}

// A record type outside the family.
struct NotAnAction
{
    int value = 0;
    friend bool operator==(const NotAnAction&, const NotAnAction&) = default;
};

// The editor as the branches see it, without a window: its own link, whose
// error reports and update triggers it records, and optionally the services
// of a processor.
class TestContext final : public actions::ActionContext
{
public:
    struct Shown
    {
        std::string text;
        std::thread::id thread;
    };

    // Without an owner the context still offers the link, the window and the identifiers;
    // instance() throws, and so do services() and undoHistory(), which go through it.
    explicit TestContext(GravelumePluginProcessor* owner = nullptr) : processor(owner)
    {
        testLink->setErrorReporter(
            [this](const std::string& text)
            {
                // A report can arrive on a service's worker while the test polls shownErrors(), so
                // both sides take the mutex.
                std::lock_guard lock(mutex);
                shown.push_back({text, std::this_thread::get_id()});
            });
    }
    // The link is handed out as a shared pointer and can outlive this object, while its callbacks
    // hold this. It is closed before the members they use are destroyed.
    ~TestContext() override { testLink->close(); }

    std::shared_ptr<EditorLink> link() override { return testLink; }
    MainWindow& mainWindow() override { return window; }
    std::shared_ptr<qdx::core::UUIDv7Generator> identifiers() override { return generator; }
    InstanceServices& instance() override
    {
        if (processor == nullptr || processor->getInstanceServices() == nullptr)
            throw std::logic_error("this test gave the context no processor");
        return *processor->getInstanceServices();
    }
    std::shared_ptr<GlobalServices> services() override
    {
        return releasedOnMessageThread(instance().globalServices);
    }
    UndoHistory& undoHistory() override
    {
        // Built on first use, because it needs the processor's services; a context without a
        // processor works as long as no branch asks for it. Later calls return the same object.
        if (history == nullptr)
            history = std::make_unique<UndoHistory>(*instance().signalFlow, *instance().presetLoadSave);
        return *history;
    }

    std::vector<Shown> shownErrors()
    {
        // Returns a copy made under the lock, so the caller can go through it while a worker adds
        // further reports.
        std::lock_guard lock(mutex);
        return shown;
    }

    // Atomic because the link may be triggered from a thread other than the one that reads the
    // count.
    std::atomic<int> triggers{0};

private:
    GravelumePluginProcessor* processor;
    MainWindow window;
    std::shared_ptr<qdx::core::UUIDv7Generator> generator = std::make_shared<qdx::core::UUIDv7Generator>();
    std::shared_ptr<EditorLink> testLink = std::make_shared<EditorLink>([this] { ++triggers; });
    std::unique_ptr<UndoHistory> history;
    std::mutex mutex;
    std::vector<Shown> shown;
};

// A loopback port that takes connections and never answers: a backend that
// cannot be reached.
class SilentPort
{
public:
    SilentPort()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port number is 0 and the system picks a free one; getsockname then reads
        // back which port that was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The calls run from left to right and stop at the first failure: bind has to precede
        // listen, and the port is known only after bind. Nothing ever calls accept, yet the system
        // completes the connection, so a client connects and then waits until its own time limit.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback port for the silent backend");
        port = ntohs(address.sin_port);
    }
    ~SilentPort() { ::close(fd); }
    // Copies would share one descriptor, and each destructor would close it.
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/v1"; }

private:
    int fd = -1;
    int port = 0;
};

future::detail::Future<void> failedWith(std::exception_ptr error)
{
    // The promise is rejected before the future is returned, so whoever attaches a handler meets a
    // future that has already settled.
    auto made = future::detail::makePromise<void>();
    made.promise.reject(std::move(error));
    return made.future;
}

TEST(ActionDispatcher, ARecordOfNoKnownKindGivesOnlyTheTodoLineAndOneRender)
{
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    testSupport::pumpMessages(50); // what opening the editor queued is behind us
    struct Case
    {
        ComparableAny record;
        std::string typeName;
    };
    // The second record is a string that spells the name of a real action, which shows that the
    // type and not the content selects the branch.
    const std::vector<Case> cases = {
        {ComparableAny(NotAnAction{3}), nameOf<NotAnAction>()},
        {ComparableAny(std::string("Undo")), nameOf<std::string>()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.typeName);
        testSupport::LogLines log;
        const int renders = editor.getRenderCount();
        editor.dispatchExternalAction(c.record);
        ASSERT_TRUE(host.pumpUntilRendered());
        // Pumps on after the first render, so that a surplus one would be counted below.
        testSupport::pumpMessages(60);
        EXPECT_EQ(editor.getRenderCount(), renders + 1);
        const auto lines = dispatchLines(log.all());
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        // The full line has to end in the dispatcher's source location; the comparison after it
        // checks the exact text without that location.
        EXPECT_TRUE(std::regex_match(
            lines[0], std::regex("TODO: dispatchExternalAction: .* \\(actionDispatcher\\.cpp:[0-9]+\\)")))
            << lines[0];
        EXPECT_EQ(bare(lines)[0], "TODO: dispatchExternalAction: " + c.typeName);
    }
}

// One event dispatches three records; the second's branch dispatches a
// fourth, which waits its turn behind the third. All in one run, one render.
TEST(ActionDispatcher, RecordsAreHandledOneAtATimeInDispatchOrder)
{
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    testSupport::pumpMessages(50);
    std::vector<std::string> ran;
    auto& dispatcher = *editor.getActionDispatcher();
    dispatcher.setTestBranch<appActions::Undo>([&](actions::ActionContext&, const appActions::Undo&)
                                               { ran.push_back("undo"); });
    dispatcher.setTestBranch<appActions::Redo>(
        [&](actions::ActionContext&, const appActions::Redo&)
        {
            ran.push_back("redo begins");
            // Dispatched from inside a running branch, this record is only queued. If it ran at
            // once, "root path" would stand between "redo begins" and "redo ends".
            editor.dispatchExternalAction(ComparableAny(appActions::ChangeLibraryRootPath{{Dot{1, 9}}}));
            ran.push_back("redo ends");
        });
    dispatcher.setTestBranch<appActions::ChangeLibraryRootPath>(
        [&](actions::ActionContext&, const appActions::ChangeLibraryRootPath&)
        { ran.push_back("root path"); });

    // The nested sequences unfold from left to right into Undo, Redo, Undo.
    const auto event = Action<>::sequence(
        makeAppAction<appActions::Undo>(),
        Action<>::sequence(makeAppAction<appActions::Redo>(), makeAppAction<appActions::Undo>()));
    const int renders = editor.getRenderCount();
    dispatchAction(editor.getRootComponent()->getContext(), event);
    ASSERT_TRUE(host.pumpUntilRendered());
    testSupport::pumpMessages(60);

    EXPECT_EQ(
        typeNames(host.dispatchLog),
        (std::vector<std::string>{nameOf<appActions::Undo>(), nameOf<appActions::Redo>(),
                                  nameOf<appActions::Undo>(), nameOf<appActions::ChangeLibraryRootPath>()}));
    EXPECT_EQ(ran, (std::vector<std::string>{"undo", "redo begins", "redo ends", "undo", "root path"}));
    // Four records were handled, the fourth queued during the run, and together they cost a single
    // render.
    EXPECT_EQ(editor.getRenderCount(), renders + 1);
}

// What a branch throws reaches the queue runner: logged, shown to the user,
// the rest of the batch still handled, and what the branch changed before
// the throw stays.
TEST(ActionDispatcher, ABranchThatThrowsIsReportedAndWhatItChangedStays)
{
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    auto& dispatcher = *editor.getActionDispatcher();
    const LibraryPath changedPath{Dot{2, 5}};
    bool laterRecordHandled = false;
    dispatcher.setTestBranch<appActions::SetTunerEnabled>(
        [&](actions::ActionContext& context, const appActions::SetTunerEnabled&)
        {
            // Changed before the throw, so the check at the end can tell whether the dispatcher
            // rolls anything back.
            context.mainWindow().libraryRootPath = changedPath;
            throw std::runtime_error("slot not found in routing");
        });
    dispatcher.setTestBranch<appActions::Undo>([&](actions::ActionContext&, const appActions::Undo&)
                                               { laterRecordHandled = true; });
    testSupport::LogLines log;
    // Both records are queued before the message loop runs, so the second is still waiting when
    // the first one throws.
    editor.dispatchExternalAction(ComparableAny(appActions::SetTunerEnabled{true}));
    editor.dispatchExternalAction(ComparableAny(appActions::Undo{}));
    ASSERT_TRUE(testSupport::pumpUntil([&] { return !shownErrors(log.all()).empty(); }));

    // The order matters: the dispatch failure is logged before the line about showing it to the
    // user.
    EXPECT_EQ(
        bare(dispatchLines(log.errors())),
        (std::vector<std::string>{"ERROR: Exception while dispatching action: slot not found in routing",
                                  "ERROR: Error for the user: slot not found in routing"}));
    EXPECT_EQ(shownErrors(log.all()), std::vector<std::string>{"slot not found in routing"});
    EXPECT_TRUE(laterRecordHandled);
    EXPECT_EQ(editor.getMainWindow().libraryRootPath, changedPath);
}

// A render request costs no render of its own while the run's render is
// still to come; after it, or outside a run, it gets one.
TEST(ActionDispatcher, ARenderRequestIsMetByTheNextRenderStep)
{
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    testSupport::pumpMessages(50);
    const std::shared_ptr<EditorLink> link = editor.getLink();
    struct Case
    {
        const char* label;
        std::function<void()> request;
        int renders;
    };
    // The last number is the total of renders expected. In the third case the run renders once,
    // the work after it asks again, and that request needs a second render, which gives 2.
    const std::vector<Case> cases = {
        {"from a worker, between runs", [&] { std::thread([&] { link->requestRender(); }).join(); }, 1},
        {"by work before the render", [&] { editor.postToMessageThread([&] { link->requestRender(); }); }, 1},
        {"by work after the render",
         [&] { editor.postToMessageThreadAfterRender([&] { link->requestRender(); }); }, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        const int renders = editor.getRenderCount();
        c.request();
        // Waits for at least the expected number; the further pumping and the exact comparison
        // then catch a render too many.
        ASSERT_TRUE(testSupport::pumpUntil([&] { return editor.getRenderCount() >= renders + c.renders; }));
        testSupport::pumpMessages(60);
        EXPECT_EQ(editor.getRenderCount(), renders + c.renders);
    }
}

// A chain whose service fails on its own worker (the backend stopped) is
// reported there: the failure is logged with the service's text, then shown.
// The branch ran without a window, through the narrow context.
TEST(ActionDispatcher, AnAsyncFailureOnAServiceWorkerIsLoggedAndShownWithTheServicesText)
{
    testSupport::BackendStandin standin;
    GravelumePluginProcessor processor;
    ASSERT_NE(processor.getInstanceServices(), nullptr);
    backendAPI::BackendAPI& backend = *processor.getInstanceServices()->globalServices->backendAPI;
    backend.setBaseURL(standin.baseUrl());
    // Stopped only after its address was taken, so requests now go to a port where nobody answers
    // for the backend.
    standin.stop();
    std::string serviceText; // what the service itself says of this failure
    // The same call is made directly first to learn the service's own wording, so the expected
    // text does not have to be written out here. Blocking is acceptable in this spot because
    // nothing is being dispatched yet.
    try
    {
        backend.getCurrentUser().wait();
    }
    catch (const std::exception& e)
    {
        serviceText = e.what();
    }
    // An empty text would mean that the call did not fail, and the comparisons below would prove
    // nothing.
    ASSERT_FALSE(serviceText.empty());

    // A request to a silent port holds the client's queue for a while, so
    // that the branch's request fails well after the report was attached.
    SilentPort silent;
    backend.setBaseURL(silent.baseUrl());
    backend.setRequestTimeout(std::chrono::milliseconds(200));
    // Its failure is swallowed by the empty handler, so it adds no report of its own to the ones
    // checked below.
    backend.getCurrentUser().then([](auto&&) {}).catchError([](std::exception_ptr) {});
    backend.setBaseURL(standin.baseUrl());

    // Declared before the dispatcher, which works on it, and therefore destroyed after it.
    TestContext context(&processor);
    actions::ActionDispatcher dispatcher(context);
    dispatcher.setTestBranch<appActions::SyncLibrary>(
        [](actions::ActionContext& branchContext, const appActions::SyncLibrary&)
        { return branchContext.services()->backendAPI->getCurrentUser(); });
    testSupport::LogLines log;
    dispatcher.dispatch(ComparableAny(appActions::SyncLibrary{}));
    // Read straight after dispatch without pumping, so the render request has to be made within
    // the call and not when the future settles.
    EXPECT_EQ(context.triggers.load(), 1) << "one render requested after the branch";
    ASSERT_TRUE(testSupport::pumpUntil([&] { return !context.shownErrors().empty(); }, 10000));

    // One line only: showing the error falls to the reporter of TestContext, which records the
    // text instead of logging it.
    EXPECT_EQ(bare(dispatchLines(log.errors())),
              std::vector<std::string>{"ERROR: Async action failed: " + serviceText});
    const auto shown = context.shownErrors();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, serviceText);
    EXPECT_NE(shown[0].thread, std::this_thread::get_id())
        << "reported on the service's worker, not waited for";
}

// Attached to a future that has settled already, the report runs at once,
// inside the dispatch; a value reports nothing.
TEST(ActionDispatcher, TheFailureReportOfAnAlreadySettledChainRunsAtOnce)
{
    struct Case
    {
        const char* label;
        std::function<future::detail::Future<void>()> chain;
        std::vector<std::string> errors;
        std::vector<std::string> shown;
    };
    // The int 7 is not derived from std::exception and has no text, so the fixed wording "Unknown
    // exception" is expected. The resolved future expects two empty lists.
    const std::vector<Case> cases = {
        {"a standard exception",
         [] { return failedWith(std::make_exception_ptr(std::runtime_error("disk full"))); },
         {"ERROR: Async action failed: disk full"},
         {"disk full"}},
        {"anything else thrown",
         [] { return failedWith(std::make_exception_ptr(7)); },
         {"ERROR: Async action failed: Unknown exception"},
         {"Unknown exception"}},
        {"a value", [] { return future::detail::makeResolvedFuture(); }, {}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        TestContext context;
        actions::ActionDispatcher dispatcher(context);
        dispatcher.setTestBranch<appActions::EnsureUploaded>(
            [&](actions::ActionContext&, const appActions::EnsureUploaded&) { return c.chain(); });
        testSupport::LogLines log;
        dispatcher.dispatch(ComparableAny(appActions::EnsureUploaded{}));
        // Nothing is pumped between the dispatch and this check, so a report that was merely
        // posted for later would be missed and fail the case.
        EXPECT_EQ(bare(log.errors()), c.errors);
        std::vector<std::string> shown;
        for (const auto& error : context.shownErrors())
        {
            shown.push_back(error.text);
            EXPECT_EQ(error.thread, std::this_thread::get_id());
        }
        EXPECT_EQ(shown, c.shown);
    }
}

// Handling never waits for the backend: while 100 records start requests
// that a silent backend holds until they time out, a timer on the message
// thread keeps ticking, and every failure is reported.
TEST(ActionDispatcher, AProbeTimerKeepsItsRateWhileRecordsStartCallsToAnUnreachableBackend)
{
    constexpr int records = 100;
    // Declared before the host and so destroyed after it: the port stays open until the processor
    // and its backend client are gone.
    SilentPort silent;
    EditorHost host;
    GravelumePluginEditor& editor = host.open();
    backendAPI::BackendAPI& backend = *host.processor->getInstanceServices()->globalServices->backendAPI;
    backend.setBaseURL(silent.baseUrl());
    // Each request waits this long for its answer: 100 in a row would hold
    // a waiting message thread for two seconds.
    backend.setRequestTimeout(std::chrono::milliseconds(20));
    int handled = 0;
    // Returning the future hands its failure to the dispatcher, which reports it; the branch
    // neither waits nor attaches a handler itself.
    editor.getActionDispatcher()->setTestBranch<appActions::SearchPresetLibrary>(
        [&](actions::ActionContext& context, const appActions::SearchPresetLibrary& record)
        {
            ++handled;
            backendAPI::SearchRequest request;
            request.query = record.query;
            return context.services()->backendAPI->searchItems(request);
        });

    // JUCE calls timers on the message thread, so the gap between two ticks shows how long that
    // thread was busy elsewhere.
    struct Probe final : juce::Timer
    {
        void timerCallback() override { ticks.push_back(std::chrono::steady_clock::now()); }
        std::vector<std::chrono::steady_clock::time_point> ticks;
    } probe;
    testSupport::LogLines log;
    // rfind with position 0 matches only at the start of a line, so an error that merely quotes
    // this text is not counted.
    const auto failures = [&]
    {
        const auto errors = log.errors();
        return std::count_if(errors.begin(), errors.end(),
                             [](const std::string& line)
                             { return line.rfind("ERROR: Async action failed: ", 0) == 0; });
    };
    probe.startTimer(10);
    // Taken before the first dispatch, so that time lost while the records are queued counts
    // towards the first gap.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < records; ++i)
        editor.dispatchExternalAction(
            ComparableAny(appActions::SearchPresetLibrary{"fuzz " + std::to_string(i)}));
    // Pumping runs both the queued records and the probe's timer. The limit of 30 seconds is far
    // above the 100 × 20 ms that the requests take one after another.
    ASSERT_TRUE(testSupport::pumpUntil([&] { return failures() == records; }, 30000))
        << handled << " handled, " << failures() << " reported";
    probe.stopTimer();
    EXPECT_EQ(handled, records);

    ASSERT_GE(probe.ticks.size(), 2u);
    // Begins with the wait for the first tick and then takes the widest gap between neighbours.
    // Ticks at 10, 20 and 620 ms give 600 ms, which is over the limit of 500.
    auto longest = probe.ticks.front() - start;
    for (std::size_t i = 1; i < probe.ticks.size(); ++i)
        longest = std::max(longest, probe.ticks[i] - probe.ticks[i - 1]);
    const auto longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    EXPECT_LT(longestMs, 500) << "the message thread stood still";
}

// Handling never blocks the message thread, so nothing in the actions or the
// editor's parts waits on a future: branches attach continuations.
TEST(ActionDispatcher, NothingInTheActionsOrTheEditorsPartsWaitsOnAFuture)
{
    // Matches member calls only: a dot or an arrow has to stand before the name and an opening
    // bracket after it, so "result.wait()" is found while a function declared as "wait()" is not.
    const std::regex blockingWait(R"((\.|->)\s*(wait|waitFor|waitUntil|waitWatching)\s*\()");
    int files = 0;
    for (const char* folder : {"src/actions", "src/editor"})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 std::filesystem::path(GRAVELUME_SOURCE_DIR) / folder))
        {
            if (!entry.is_regular_file())
                continue;
            ++files;
            std::ifstream file(entry.path());
            std::string line;
            for (int number = 1; std::getline(file, line); ++number)
            {
                // Cuts the line at the first "//", so a comment may mention waiting. Without one,
                // find returns npos and substr keeps the whole line.
                const std::string code = line.substr(0, line.find("//"));
                EXPECT_FALSE(std::regex_search(code, blockingWait))
                    << entry.path().string() << ":" << number << ": " << line;
            }
        }
    // If the folders held no files, the loop would check nothing and the case would pass; this
    // makes it fail instead.
    EXPECT_GT(files, 0);
}

} // namespace
} // namespace actionDispatcher_test
