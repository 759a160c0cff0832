#pragma once

// The test program run again as a worker process, for tests that need a
// second process on the same database file or one to kill. The worker runs
// one disabled test of this program, which reads its orders from environment
// variables; what it prints on standard output comes back to the test line by
// line (the test framework's own lines among them: workers tag theirs).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace storeTest
{

class WorkerProcess
{
public:
    // Runs this program with only testName (a DISABLED_ test) and the extra
    // environment variables.
    WorkerProcess(const std::string& testName,
                  const std::vector<std::pair<std::string, std::string>>& variables)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        readEnd = fds[0];

        const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
        std::vector<std::string> arguments{program, "--gtest_filter=" + testName,
                                           "--gtest_also_run_disabled_tests"};
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e)
            environment.emplace_back(*e);
        for (const auto& [name, value] : variables)
            environment.push_back(name + "=" + value);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const int result = posix_spawn(&processId, program.c_str(), &actions, nullptr,
                                       pointers(arguments).data(), pointers(environment).data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (result != 0)
        {
            close(readEnd);
            throw std::runtime_error("could not start the worker");
        }
    }

    ~WorkerProcess()
    {
        kill();
        close(readEnd);
    }

    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Collects output for the given time, or until the worker has printed a
    // line starting with untilPrefix (when given). True when that line came.
    bool collect(std::chrono::milliseconds duration, const std::string& untilPrefix = "")
    {
        const auto end = std::chrono::steady_clock::now() + duration;
        for (;;)
        {
            if (!untilPrefix.empty())
                for (const auto& line : lines())
                    if (line.rfind(untilPrefix, 0) == 0)
                        return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count())))
                return false;
        }
    }

    // SIGKILL, then everything it printed before it died is collected.
    void kill()
    {
        if (processId > 0)
        {
            ::kill(processId, SIGKILL);
            reap();
        }
        while (readSome(-1))
        {
        }
    }

    // Waits for the worker to end by itself; its exit status (-1 when killed).
    int wait()
    {
        while (readSome(-1))
        {
        }
        return reap();
    }

    // Every whole line printed so far.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::size_t start = 0;
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
            result.push_back(output.substr(start, end - start));
        return result;
    }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts)
    {
        std::vector<char*> result;
        for (auto& text : texts)
            result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    // False at end of output (or when nothing came within timeoutMs).
    bool readSome(int timeoutMs)
    {
        pollfd descriptor{readEnd, POLLIN, 0};
        if (poll(&descriptor, 1, timeoutMs) <= 0)
            return false;
        char buffer[4096];
        const auto n = read(readEnd, buffer, sizeof(buffer));
        if (n <= 0)
            return false;
        output.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int reap()
    {
        int status = 0;
        waitpid(processId, &status, 0);
        processId = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t processId = -1;
    int readEnd = -1;
    std::string output;
};

// The value of an environment variable that a worker test reads, or "" in a
// normal run (where the worker test is disabled anyway).
inline std::string workerSetting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace storeTest
