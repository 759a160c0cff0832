// The launcher of the stand-in backend (tests/support/backendStandin.h): each
// test process gets its own stand-in, and none outlives its test process.

#include "support/backendStandin.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

namespace backendStandinTest
{
using testSupport::BackendStandin;
using testSupport::httpRequest;

namespace
{

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A refusal for lack of
// permission still means the process is there, so only ESRCH counts as gone. A zombie counts as
// existing, so a false result also shows that the process has been reaped.
bool processExists(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::string commandLineOf(pid_t pid)
{
    // The kernel separates the arguments with NUL bytes. Turned into spaces, they let a test
    // search for several arguments as one string, such as "standin.py --port 0 --data". If the
    // process is gone the file does not open and the result is empty.
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// Reads one line from fd within the time limit ("" on timeout or end).
std::string readLine(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    char c;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Waiting in slices of 100 ms keeps the deadline checked even when nothing arrives, so the
        // limit is overrun by about one slice at most.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        // One byte at a time, so nothing after the newline is taken from the pipe: the next call
        // then starts at the next line, which may come from another process. At the end of the
        // input, whatever was read so far is returned.
        if (::read(fd, &c, 1) != 1)
            return line;
        if (c == '\n')
            return line;
        line.push_back(c);
    }
    return line;
}

void writeText(int fd, const std::string& text)
{
    // A write may accept only part of the text, so the loop goes on from the first byte not yet
    // written. On an error it gives up silently, and the reader notices by the missing or short
    // line.
    for (std::size_t done = 0; done < text.size();)
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Waits for a child to end; its exit status, or -1 on timeout.
int waitForExit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        // A death by signal is reported as a shell does it, 128 plus the signal number: SIGKILL is
        // 9, so it gives 137.
        if (reaped == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // waitpid fails when the pid is not a child of this process or was already reaped. The
        // separate value -2 keeps that apart from a timeout.
        if (reaped < 0)
            return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

} // namespace

TEST(BackendStandinLauncher, EachStandinHasItsOwnPortAndStopEndsOnlyItsOwnChild)
{
    BackendStandin first;
    auto second = std::make_unique<BackendStandin>();
    EXPECT_NE(first.port(), second->port());
    EXPECT_EQ(first.baseUrl(), "http://127.0.0.1:" + std::to_string(first.port()) + "/api/v1");
    EXPECT_NE(commandLineOf(first.pid()).find("standin.py --port 0 --data"), std::string::npos);

    const auto ann = second->createAccount("ann", "pw");
    const auto login =
        httpRequest("POST", second->baseUrl() + "/login", R"({"username":"ann","password":"pw"})");
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(
        httpRequest("GET", second->baseUrl() + "/user", {}, {"Authorization: Bearer " + ann.token}).status,
        200);
    // The first stand-in knows nothing of the second's account.
    EXPECT_EQ(
        httpRequest("GET", first.baseUrl() + "/user", {}, {"Authorization: Bearer " + ann.token}).status,
        401);

    // Both values are copied first, because the pointer is null after the reset.
    const pid_t secondPid = second->pid();
    const auto secondData = second->dataFolder();
    second.reset();
    EXPECT_FALSE(processExists(secondPid));
    EXPECT_FALSE(std::filesystem::exists(secondData));
    const auto check = httpRequest("GET", first.baseUrl() + "/connection_check");
    EXPECT_EQ(check.status, 200);
    EXPECT_EQ(check.body, R"({"status":"ok"})");
}

TEST(BackendStandinLauncher, TwentyTestProcessesInParallelEachGetTheirOwnStandin)
{
    constexpr int processCount = 20;
    // The children send their report lines through the first pipe. The second never carries a
    // byte: closing its write end is the signal that lets all the children go on.
    int results[2], release[2];
    ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < processCount; ++i)
    {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            // A test process of its own: start, check, report, hold the
            // stand-in until released, stop it. Never back into the parent's tests.
            ::close(results[0]);
            ::close(release[1]);
            int code = 0;
            try
            {
                BackendStandin standin;
                const auto reply = httpRequest("GET", standin.baseUrl() + "/connection_check");
                // The line is far shorter than PIPE_BUF, so the kernel writes it in one piece and
                // the lines of twenty processes do not mix. An example is "40123 5120 200": port,
                // pid, HTTP status.
                writeText(results[1], std::to_string(standin.port()) + " " + std::to_string(standin.pid()) +
                                          " " + std::to_string(reply.status) + "\n");
                char c;
                while (::read(release[0], &c, 1) > 0)
                {
                }
            }
            catch (const std::exception& e)
            {
                // Such a line does not start with a number, so the parent's sscanf matches nothing
                // and its assertion prints the text.
                writeText(results[1], std::string("error ") + e.what() + "\n");
                code = 1;
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    ::close(results[1]);
    ::close(release[0]);

    std::set<std::string> ports;
    std::set<pid_t> standins;
    for (int i = 0; i < processCount; ++i)
    {
        // The reports come in any order and are not matched to a child.
        const std::string line = readLine(results[0], std::chrono::seconds(60));
        int port = 0, pid = 0, status = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d", &port, &pid, &status), 3) << line;
        EXPECT_EQ(status, 200) << line;
        ports.insert(std::to_string(port));
        standins.insert(pid);
    }
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(processCount));
    EXPECT_EQ(standins.size(), static_cast<std::size_t>(processCount));

    ::close(release[1]); // every test process ends, stopping its stand-in
    for (const pid_t child : children)
        EXPECT_EQ(waitForExit(child, std::chrono::seconds(30)), 0);
    ::close(results[0]);
    for (const pid_t pid : standins)
        EXPECT_FALSE(processExists(pid)) << pid;
}

TEST(BackendStandinLauncher, AKilledTestProcessLeavesNoStandinRunning)
{
    // Orphans are handed to this process, so the stand-in's end is seen by its pid.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // A failed ASSERT returns from the test early. The destructor restores the setting on that
    // path too, so later tests in this process do not inherit orphans.
    struct ResetSubreaper
    {
        ~ResetSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } resetSubreaper;

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t testProcess = ::fork();
    ASSERT_GE(testProcess, 0);
    if (testProcess == 0)
    {
        ::close(report[0]);
        try
        {
            BackendStandin standin;
            writeText(report[1], std::to_string(standin.pid()) + "\n");
            for (;;)
                ::pause(); // until killed: no destructor runs
        }
        catch (const std::exception& e)
        {
            writeText(report[1], std::string("error ") + e.what() + "\n");
        }
        ::_exit(1);
    }
    ::close(report[1]);
    const std::string line = readLine(report[0], std::chrono::seconds(30));
    ::close(report[0]);
    // An "error ..." line or an empty one converts to 0, which the next assertion rejects before
    // the number is used as a pid.
    const pid_t standin = static_cast<pid_t>(std::atoi(line.c_str()));
    ASSERT_GT(standin, 0) << line;
    ASSERT_NE(commandLineOf(standin).find("standin.py"), std::string::npos);

    ASSERT_EQ(::kill(testProcess, SIGKILL), 0);
    EXPECT_EQ(waitForExit(testProcess, std::chrono::seconds(10)), 128 + SIGKILL);
    // Its standard input closed with the test process: it exits by itself, cleanly.
    EXPECT_EQ(waitForExit(standin, std::chrono::seconds(10)), 0);
    EXPECT_FALSE(processExists(standin));
}

TEST(BackendStandinLauncher, AStandinThatDoesNotStartFailsShowingItsStandardError)
{
    testSupport::StandinOptions refused;
    refused.extraArguments = {"--host", "0.0.0.0"};
    try
    {
        BackendStandin standin(refused);
        FAIL() << "started on a public address";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("exited before it listened"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("loopback only"), std::string::npos) << e.what();
    }

    const testSupport::TempFolder folder;
    testSupport::StandinOptions silent;
    // The script writes only to standard error and then outlives the time limit, so the launcher
    // has to give up on the timeout and not on an early exit.
    silent.script =
        folder.write("silent.py", "import sys, time\nprint('starting', file=sys.stderr, flush=True)\n"
                                  "time.sleep(60)\n");
    // The message checked below repeats this number.
    silent.startTimeout = std::chrono::milliseconds(500);
    try
    {
        BackendStandin standin(silent);
        FAIL() << "a silent program passed for a stand-in";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("did not report its port within 500 ms"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("starting"), std::string::npos) << e.what();
    }
}

TEST(BackendStandinLauncher, StopIsSigtermThenSigkillAfterTwoSecondsThenWaitpid)
{
    const testSupport::TempFolder folder;
    const struct
    {
        const char* label;
        const char* script;
        // The limits sit on both sides of the two seconds of grace: below 1.5 s the process must
        // have ended on SIGTERM, and from 2.0 s on SIGKILL was not sent early. The second script
        // ignores SIGTERM before it prints, so the signal is already ignored when the constructor
        // returns.
        double minSeconds, maxSeconds;
    } cases[] = {
        {"ends on SIGTERM", "import time\nprint(1, flush=True)\ntime.sleep(60)\n", 0.0, 1.5},
        {"ignores SIGTERM",
         "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint(1, "
         "flush=True)\ntime.sleep(60)\n",
         2.0, 5.0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        testSupport::StandinOptions options;
        // Both cases use the same file name. The earlier process has ended by the time the script
        // is overwritten.
        options.script = folder.write("fake.py", c.script);
        BackendStandin fake(options);
        const pid_t pid = fake.pid();
        ASSERT_TRUE(processExists(pid));
        const auto begin = std::chrono::steady_clock::now();
        fake.stop();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_GE(seconds, c.minSeconds);
        EXPECT_LT(seconds, c.maxSeconds);
        EXPECT_FALSE(processExists(pid)); // reaped: not even a zombie is left
        fake.stop();                      // a second stop does nothing
    }
}

TEST(BackendStandinLauncher, ServesHttpsWithTheGivenCertificate)
{
    const testSupport::TempFolder folder;
    const auto cert = folder.file("cert.pem"), key = folder.file("key.pem");
    const auto made = testSupport::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
                                              "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                                              " -keyout '" +
                                              key + "' -out '" + cert + "' 2>&1");
    if (!made)
    {
        // Under CI a missing tool must not pass unnoticed as a skip.
        if (std::getenv("CI") != nullptr)
            FAIL() << "openssl is missing";
        GTEST_SKIP() << "openssl is missing";
    }
    testSupport::StandinOptions options;
    options.tlsCert = cert;
    options.tlsKey = key;
    BackendStandin standin(options);
    EXPECT_EQ(standin.baseUrl().rfind("https://127.0.0.1:", 0), 0u);
    EXPECT_EQ(standin.createAccount("ann").token.empty(), false);
    // The certificate is self-signed, so the same file also serves as the authority the client is
    // given.
    EXPECT_EQ(httpRequest("GET", standin.baseUrl() + "/connection_check", {}, {}, cert).status, 200);
    EXPECT_EQ(httpRequest("GET", standin.baseUrl() + "/connection_check").status, 0); // untrusted certificate
}

// Figures for later benchmarks: whether the stand-in or the client limits them.
TEST(BackendStandinFigures, StartTimeAndRequestRate)
{
    std::vector<double> startMs;
    for (int i = 0; i < 20; ++i)
    {
        const auto begin = std::chrono::steady_clock::now();
        BackendStandin standin;
        startMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    }
    std::sort(startMs.begin(), startMs.end());
    // With 20 sorted values the median is the mean of the tenth and the eleventh, at indices 9 and
    // 10. A different number of starts needs different indices.
    const double medianMs = (startMs[9] + startMs[10]) / 2;
    std::printf("FIGURE standin-start median %.1f ms over 20 starts (min %.1f, max %.1f)\n", medianMs,
                startMs.front(), startMs.back());
    EXPECT_LT(medianMs, 5000.0);

    BackendStandin standin;
    const std::string url = standin.baseUrl() + "/connection_check";
    auto rate = [&](int clients)
    {
        std::atomic<int> done{0}, failed{0};
        const auto begin = std::chrono::steady_clock::now();
        const auto end = begin + std::chrono::milliseconds(1500);
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back(
                [&]
                {
                    // The time is checked only between requests, so one begun just before the end
                    // still finishes and is counted. The conditional picks one of the two atomic
                    // counters, and the increment applies to that one.
                    while (std::chrono::steady_clock::now() < end)
                        (httpRequest("GET", url).status == 200 ? done : failed)++;
                });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(failed.load(), 0);
        // Divides by the time that really passed, including those last requests, and not by the
        // planned 1.5 s: 3000 replies in 1.6 s give 1875 per second.
        return done.load() / std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    const double single = rate(1);
    const double four = rate(4);
    std::printf("FIGURE standin-rate %.0f requests/s (empty GET, a fresh connection each, 1 client); "
                "%.0f requests/s with 4 clients\n",
                single, four);
    EXPECT_GT(single, 10.0);
}

} // namespace backendStandinTest
