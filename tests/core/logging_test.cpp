/*
 * Checks one log through its three outputs: the log file, standard error and a capture callback.
 * The file tests share a fixture that gives each of them its own folder; they open the log with
 * initLogging, write through the macros or logMessage, and read the file back. The open file and
 * the standard error switch belong to the whole process, so a test must leave them as later tests
 * expect them. One test starts a second process as a rival writer, and the last one has eight
 * threads write at once.
 */
#include "core/logging.h"

#include "services/store/workerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace loggingTest
{
namespace
{
namespace fs = std::filesystem;

// Binary mode keeps the line ends exactly as written. A file that cannot be opened gives an empty
// string, so a missing log reads the same as an empty one.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Line ends are dropped and a final newline adds no empty entry: "a\nb\n" gives two lines. A
// message that holds a newline itself counts as two.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each test gets its own folder; the log file is detached again afterwards so
// that later tests in this process write to no file.
class LogFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test's name keep test runs going on side by side out of each
        // other's folders.
        folder = fs::temp_directory_path() /
                 ("gravelume-logging-" + std::to_string(::getpid()) + "-" + info->name());
        // An aborted run with the same process id may have left files here, and the tests count on
        // an empty folder.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }

    void TearDown() override
    {
        // The API has no close: opening an impossible path leaves no file open.
        {
            ::testing::internal::CaptureStderr();
            // The failed open below writes an error line. A log capture does not keep that line
            // off standard error, so standard error is captured and thrown away too.
            qdx::core::ScopedLogCapture silence([](const std::string&) {});
            // No test creates the folder "missing", so this open fails, and the log of the test is
            // closed before its folder is removed.
            qdx::core::initLogging((folder / "missing" / "x.log").string());
            ::testing::internal::GetCapturedStderr();
        }
        fs::remove_all(folder);
    }

    fs::path folder;
};

TEST(Logging, LineFormat)
{
    struct Case
    {
        const char* prefix;
        const char* message;
        const char* sourcePath;
        int line;
        const char* expected;
    };
    const Case cases[] = {
        {"INFO: ", "Started", "/home/dev/gravelume/src/core/logging.cpp", 12,
         "INFO: Started (logging.cpp:12)"},
        {"WARNING: ", "Resampler ratio", "C:\\dev\\gravelume\\src\\dsp\\resampler.cpp", 7,
         "WARNING: Resampler ratio (resampler.cpp:7)"},
        {"ERROR: ", "Mixed separators", "C:\\dev/gravelume\\src/core/future.h", 345,
         "ERROR: Mixed separators (future.h:345)"},
        {"INFO: ", "No folder", "plain.cpp", 1, "INFO: No folder (plain.cpp:1)"},
        {"ERROR: ", "Trailing colon: detail", "a/b.hpp", 99999,
         "ERROR: Trailing colon: detail (b.hpp:99999)"},
        {"ERROR: ", "first\nsecond", "src/x.cpp", 3, "ERROR: first\nsecond (x.cpp:3)"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> lines;
        // Vector and capture are new for each case, so a size of 1 proves that this single call
        // gave one callback, also for the message with a newline.
        qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
        qdx::core::detail::logLine(
            c.prefix, [&](std::ostringstream& out) { out << c.message; }, c.sourcePath, c.line);
        ASSERT_EQ(lines.size(), 1u) << c.sourcePath;
        EXPECT_EQ(lines[0], c.expected);
    }
}

TEST(Logging, MacrosUseTheirOwnFileAndLine)
{
    std::vector<std::string> lines;
    qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
    const std::string id = "0190a1b2";
    // Each expected number is __LINE__ + 1, so the macro has to stay on the very next line;
    // anything put between the two breaks the comparison.
    const int infoLine = __LINE__ + 1;
    LOG_INFO("Loaded preset " << id << " in " << 12 << " ms");
    const int warningLine = __LINE__ + 1;
    LOG_WARNING("Retrying");
    const int errorLine = __LINE__ + 1;
    LOG_ERROR("Failed: " << 2.5);

    const auto suffix = [](int line) { return " (logging_test.cpp:" + std::to_string(line) + ")"; };
    EXPECT_EQ(lines, (std::vector<std::string>{"INFO: Loaded preset 0190a1b2 in 12 ms" + suffix(infoLine),
                                               "WARNING: Retrying" + suffix(warningLine),
                                               "ERROR: Failed: 2.5" + suffix(errorLine)}));
}

// The benchmarks keep standard error for their own output: the lines still
// reach the file and a capture, and standard error again once it is back on.
TEST_F(LogFileTest, DebugOutputTurnedOffKeepsLinesOffStandardErrorOnly)
{
    const auto path = folder / "gravelume.log";
    qdx::core::initLogging(path.string());
    std::vector<std::string> captured;
    ::testing::internal::CaptureStderr();
    {
        qdx::core::ScopedLogCapture capture([&](const std::string& line) { captured.push_back(line); });
        // The switch outlives this test, so it has to be on again before the end, or later tests
        // that compare standard error would find it empty.
        qdx::core::setDebugOutput(false);
        // logMessage hands its text on as it is, without the level and the source suffix that the
        // macros add.
        qdx::core::logMessage("quiet");
        qdx::core::setDebugOutput(true);
        qdx::core::logMessage("heard");
    }
    const auto debugOutput = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(debugOutput, "heard\n");
    EXPECT_EQ(readFile(path), "quiet\nheard\n");
    EXPECT_EQ(captured, (std::vector<std::string>{"quiet", "heard"}));
}

TEST_F(LogFileTest, FileGetsEveryLineAsWrittenAndStartsEmpty)
{
    const auto path = folder / "gravelume.log";
    {
        // The block closes the stream, so the old line is on disk before initLogging has to empty
        // the file.
        std::ofstream old(path);
        old << "line from the last run\n";
    }
    qdx::core::initLogging(path.string());
    const int firstLine = __LINE__ + 1;
    LOG_INFO("first");
    qdx::core::logMessage("ERROR: two\nparts (x.cpp:3)");
    qdx::core::logMessage("last");

    const auto expectedFirst = "INFO: first (logging_test.cpp:" + std::to_string(firstLine) + ")\n";
    // The log is still open while it is read here, so this also requires every line to be flushed
    // as it is written.
    EXPECT_EQ(readFile(path), expectedFirst + "ERROR: two\nparts (x.cpp:3)\nlast\n");
}

TEST_F(LogFileTest, MissingFolderGivesOneErrorLineAndNoFile)
{
    const auto good = folder / "good.log";
    qdx::core::initLogging(good.string());
    LOG_INFO("before");

    const auto missing = (folder / "no such folder" / "gravelume.log").string();
    std::vector<std::string> lines;
    ::testing::internal::CaptureStderr();
    {
        qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
        // This open fails but still closes good.log. The error line and the "after" line then
        // reach only the capture and standard error.
        qdx::core::initLogging(missing);
        LOG_INFO("after");
    }
    const auto debugOutput = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(lines.size(), 2u);
    // The pattern leaves the line number in logging.cpp open, so edits there do not break the
    // test. The next check cuts that suffix off and compares the path as plain text, which needs
    // no escaping.
    EXPECT_TRUE(std::regex_match(lines[0],
                                 std::regex(R"(ERROR: Failed to open log file: (.*) \(logging\.cpp:\d+\))")))
        << lines[0];
    EXPECT_EQ(lines[0].substr(0, lines[0].find(" (logging.cpp:")),
              "ERROR: Failed to open log file: " + missing);
    EXPECT_EQ(splitLines(debugOutput), lines) << "both lines reach the debugger output";
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(splitLines(readFile(good)).size(), 1u) << "the previous file is closed and gets no later line";
}

TEST_F(LogFileTest, ReopeningTruncatesTheSameFile)
{
    const auto path = folder / "gravelume.log";
    qdx::core::initLogging(path.string());
    qdx::core::logMessage("one");
    // The process still holds the file from the first open. That must not count as another writer,
    // or "one" would stay in the log.
    qdx::core::initLogging(path.string());
    qdx::core::logMessage("two");
    EXPECT_EQ(readFile(path), "two\n");
}

// The log's name is in a folder that another account may once have been able
// to write: a link planted there must not make a start write (or empty) the
// file it points at.
TEST_F(LogFileTest, ALinkAtTheLogsNameIsNotFollowed)
{
    const auto victim = folder / "victim.txt";
    std::ofstream(victim) << "someone else's file\n";
    // A followed link does different harm in each case: an existing target would be emptied or
    // written to, and a missing one would be created.
    const struct
    {
        const char* name;
        fs::path target;
    } cases[] = {{"a link to a file", victim}, {"a link to nothing", folder / "made-through-the-link"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto path = folder / "gravelume.log";
        // Takes away the link of the case before, not its target; in the first round there is
        // nothing to remove.
        fs::remove(path);
        fs::create_symlink(c.target, path);
        std::vector<std::string> lines;
        ::testing::internal::CaptureStderr();
        {
            qdx::core::ScopedLogCapture capture([&](const std::string& line) { lines.push_back(line); });
            qdx::core::initLogging(path.string());
            qdx::core::logMessage("a line that must not land behind the link");
        }
        ::testing::internal::GetCapturedStderr();
        // One line is the failed open and the other is the message, which still reaches the
        // capture without a file.
        ASSERT_EQ(lines.size(), 2u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that leaves the rest of the line open.
        EXPECT_EQ(lines[0].rfind("ERROR: Failed to open log file: " + path.string(), 0), 0u) << lines[0];
        EXPECT_EQ(readFile(victim), "someone else's file\n");
        EXPECT_FALSE(fs::exists(folder / "made-through-the-link"));
        EXPECT_TRUE(fs::is_symlink(path));
    }
}

// The log file holds nothing that other accounts may read.
TEST_F(LogFileTest, ANewLogIsReadableByItsOwnerOnly)
{
    const auto path = folder / "gravelume.log";
    // Under 022 a file created with the usual 0666 would get 0644, so a result of 0600 cannot come
    // from a strict umask of the account running the test. The umask belongs to the process and is
    // put back right after the open.
    const mode_t previous = ::umask(022);
    qdx::core::initLogging(path.string());
    ::umask(previous);
    qdx::core::logMessage("private");
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // st_mode also holds the file type, and the mask leaves just the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The worker: another process (the other deliverable) that starts its log at
// the given path, writes a line, and a second one once told to.
TEST(LoggingWorker, DISABLED_WritesTheLogInTwoSteps)
{
    // The DISABLED_ prefix keeps this out of a normal run. The test below starts it by name in a
    // process of its own and passes both paths as settings.
    const auto path = storeTest::workerSetting("GRAVELUME_LOG_WORKER_PATH");
    const fs::path go = storeTest::workerSetting("GRAVELUME_LOG_WORKER_GO");
    qdx::core::initLogging(path);
    qdx::core::logMessage("worker: first");
    std::printf("worker: ready\n");
    // Output that does not go to a terminal is buffered, so without the flush the parent could
    // wait for the ready line until its time is up.
    std::fflush(stdout);
    // The deadline lets the worker end even if the parent stops before it creates the go file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(go) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    qdx::core::logMessage("worker: second");
}

// The standalone program and the plug-in share the data folder and so the
// log: a start while the other writes it adds to it, and a start with the
// log to itself begins it afresh.
TEST_F(LogFileTest, AStartWhileAnotherProcessWritesTheLogAddsToIt)
{
    const auto path = folder / "gravelume.log";
    // The worker is the first to open the log and has it to itself, so this line must be gone from
    // the result.
    std::ofstream(path) << "from an earlier run\n";
    const auto go = folder / "go";
    storeTest::WorkerProcess worker("LoggingWorker.DISABLED_WritesTheLogInTwoSteps",
                                    {{"GRAVELUME_LOG_WORKER_PATH", path.string()},
                                     {"GRAVELUME_LOG_WORKER_GO", go.string()}});
    // The ready line comes after the worker has opened the log and written to it, so this process
    // is certain to be the second one to open it.
    ASSERT_TRUE(worker.collect(std::chrono::seconds(20), "worker: ready"));

    qdx::core::initLogging(path.string());
    qdx::core::logMessage("this process");
    // The go file appears only after this process has written its line, and the worker has exited
    // before the last line is written. That gives all four lines a fixed order.
    std::ofstream(go) << "go";
    EXPECT_EQ(worker.wait(), 0);
    qdx::core::logMessage("this process again");
    // Both processes must write at the current end of the file; with a position of its own, one
    // would overwrite lines of the other.
    EXPECT_EQ(splitLines(readFile(path)),
              (std::vector<std::string>{"worker: first", "this process", "worker: second", "this process again"}));

    // The worker has gone: the next start has the log to itself.
    qdx::core::initLogging(path.string());
    qdx::core::logMessage("a new run");
    EXPECT_EQ(readFile(path), "a new run\n");
}

//==============================================================================
class LoggingConcurrency : public LogFileTest
{
};

TEST_F(LoggingConcurrency, EightThreadsLeaveEveryLineWholeInFileAndOrder)
{
    constexpr int threadCount = 8;
    constexpr int linesPerThread = 1000;
    const auto path = folder / "gravelume.log";
    qdx::core::initLogging(path.string());

    std::vector<std::string> captured;
    ::testing::internal::CaptureStderr();
    {
        // The callback adds to the vector without a lock, so it relies on the logger calling it
        // from one thread at a time.
        qdx::core::ScopedLogCapture capture([&](const std::string& line) { captured.push_back(line); });
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t)
            threads.emplace_back(
                [t]
                {
                    for (int i = 0; i < linesPerThread; ++i)
                        LOG_INFO("thread " << t << " line " << i << " padding padding padding padding");
                });
        // The threads are joined inside the block, while the capture and the vector it fills still
        // exist.
        for (auto& thread : threads)
            thread.join();
    }
    const auto debugLines = splitLines(::testing::internal::GetCapturedStderr());
    const auto fileLines = splitLines(readFile(path));

    ASSERT_EQ(fileLines.size(), static_cast<std::size_t>(threadCount * linesPerThread));
    // A single digit is enough for threads 0 to 7; more than ten threads would need \d+ here. The
    // full match also rejects a line with parts of another mixed in.
    const std::regex shape(
        R"(INFO: thread (\d) line (\d+) padding padding padding padding \(logging_test\.cpp:\d+\))");
    std::map<int, int> nextPerThread;
    for (const auto& line : fileLines)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int t = std::stoi(m[1]);
        // Counters start at 0 on first use, so the lines of thread 3 must arrive as 0, 1, 2 and so
        // on. A lost, doubled or swapped line breaks the sequence.
        EXPECT_EQ(std::stoi(m[2]), nextPerThread[t]++) << "each thread's lines in its own order";
    }
    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ(nextPerThread[t], linesPerThread);
    EXPECT_EQ(captured, fileLines) << "every output sees the order in which writers took the lock";
    EXPECT_EQ(debugLines, fileLines);
}

} // namespace

} // namespace loggingTest
