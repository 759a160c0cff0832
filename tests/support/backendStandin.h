#pragma once

// A stand-in backend (tools/backend-standin) of a test's own: the REST
// interface under "/api/v1" on a free loopback port, with a control API under
// "/__test/" to seed accounts, records and blobs, inject faults and inspect
// what the client sent (README, "Stand-in backend").
//
//     testSupport::BackendStandin standin;            // started, port read
//     auto ann = standin.createAccount("ann");        // id and bearer token
//     client.setBaseURL(standin.baseUrl());           // "http://127.0.0.1:<port>/api/v1"
//     standin.control("POST", "faults", {{"path", "/api/v1/sync/bulk_update"}, {"status", 409}});
//     standin.control("POST", "options", {{"strictLibrary", true}});
//     for (const auto& entry : standin.control("GET", "requests").at("requests"))
//         entry.value("body", nlohmann::json()); // the JSON a sync/ or search request carried
//
// Every test starts its own, so parallel test processes never share one. The
// stand-in exits when its standard input closes, so a test process that dies
// outright leaves none behind; the destructor stops exactly its own child.

#include "support/testFiles.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testSupport
{

struct HttpReply
{
    long status = 0; // 0: no reply (the error is in body)
    std::string body;
};

// One request on a fresh connection, never through a proxy (tests reach
// nothing beyond loopback). caFile: the certificate to trust for HTTPS.
inline HttpReply httpRequest(const std::string& method, const std::string& url, const std::string& body = {},
                             const std::vector<std::string>& headers = {}, const std::string& caFile = {})
{
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        throw std::runtime_error("curl_easy_init failed");
    HttpReply reply;
    curl_slist* headerList = nullptr;
    for (const auto& header : headers)
        headerList = curl_slist_append(headerList, header.c_str());
    auto write = +[](char* data, size_t size, size_t count, void* target)
    {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    };
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    if (method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else if (method != "GET" || !body.empty())
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty())
    {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
    const CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    else
        reply.body = curl_easy_strerror(result);
    curl_slist_free_all(headerList);
    curl_easy_cleanup(curl);
    return reply;
}

struct StandinOptions
{
    // Both or neither: serve HTTPS with this certificate (also trusted by control()).
    std::string tlsCert;
    std::string tlsKey;
    std::vector<std::string> extraArguments; // for example {"--max-blob-bytes", "1000"}
    std::chrono::milliseconds startTimeout{20000};
#ifdef GRAVELUME_SOURCE_DIR
    std::string script = GRAVELUME_SOURCE_DIR "/tools/backend-standin/standin.py";
#else
    std::string script;
#endif
};

class BackendStandin
{
public:
    // Starts the stand-in with Debian's python3 and waits for its port. Throws,
    // with the stand-in's standard error in the message, when it exits or does
    // not report its port within the time limit (the test then fails).
    explicit BackendStandin(StandinOptions settings = {})
        : options(std::move(settings)), folder("gravelume-standin")
    {
        try
        {
            start();
        }
        catch (...)
        {
            stop();
            throw;
        }
    }

    ~BackendStandin() { stop(); }
    BackendStandin(const BackendStandin&) = delete;
    BackendStandin& operator=(const BackendStandin&) = delete;

    int port() const { return listeningPort; }
    pid_t pid() const { return child; }
    std::string origin() const
    {
        return std::string(options.tlsCert.empty() ? "http" : "https") +
               "://127.0.0.1:" + std::to_string(listeningPort);
    }
    std::string baseUrl() const { return origin() + "/api/v1"; }
    std::filesystem::path dataFolder() const { return folder.path / "data"; }

    std::string standardError() const
    {
        std::ifstream file(folder.path / "stderr.txt", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // SIGTERM, SIGKILL after 2 s if it is still there, then waitpid on its pid:
    // never any other process. Safe to call twice.
    void stop()
    {
        if (child > 0)
        {
            ::kill(child, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            int status = 0;
            pid_t reaped = 0;
            while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (reaped == 0)
            {
                ::kill(child, SIGKILL);
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
                {
                }
            }
            child = -1;
        }
        closeFd(stdinFd);
        closeFd(stdoutFd);
    }

    // The control API: method on "/__test/<path>" with body as JSON (none when
    // null). Returns the parsed reply; throws unless the status is 200.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const
    {
        const auto reply =
            httpRequest(method, origin() + "/__test/" + path, body.is_null() ? "" : body.dump(),
                        {"Content-Type: application/json"}, options.tlsCert);
        if (reply.status != 200)
            throw std::runtime_error("stand-in control " + method + " " + path + " answered " +
                                     std::to_string(reply.status) + ": " + reply.body);
        return reply.body.empty() ? nlohmann::json() : nlohmann::json::parse(reply.body);
    }

    struct Account
    {
        std::string id; // the user's identifier text
        std::string token;
    };

    // An account (with its library root: counter 1, no root revision) and a
    // bearer token of it, as a login would give.
    Account createAccount(const std::string& username, const std::string& password = "secret") const
    {
        const auto reply = control("POST", "accounts", {{"username", username}, {"password", password}});
        return {reply.at("id").get<std::string>(), reply.at("access_token").get<std::string>()};
    }

private:
    static void closeFd(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    [[noreturn]] void fail(const std::string& why)
    {
        stop();
        throw std::runtime_error("The stand-in backend " + why + ". Its standard error:\n" + standardError());
    }

    void start()
    {
        if (options.script.empty())
            throw std::invalid_argument("StandinOptions::script is not set");
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        stdinFd = input[1];
        stdoutFd = output[0];
        const std::string errorPath = (folder.path / "stderr.txt").string();
        const int errorFd = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

        std::vector<std::string> arguments{debianPython, options.script, "--port",
                                           "0",          "--data",       dataFolder().string()};
        if (!options.tlsCert.empty())
            arguments.insert(arguments.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
        arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        // The duplicated descriptors lose close-on-exec; every other one of
        // ours, the parent's ends of the pipes above included, is closed in the child.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        if (errorFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
        const int spawned = ::posix_spawn(&child, debianPython, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        if (errorFd >= 0)
            ::close(errorFd);
        if (spawned != 0)
        {
            child = -1;
            throw std::runtime_error(std::string("cannot run ") + debianPython + ": " +
                                     std::strerror(spawned));
        }
        readPort();
    }

    void readPort()
    {
        const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
        std::string line;
        while (line.find('\n') == std::string::npos)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                fail("did not report its port within " + std::to_string(options.startTimeout.count()) +
                     " ms");
            pollfd ready{stdoutFd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno != EINTR)
                fail(std::string("could not be watched: ") + std::strerror(errno));
            if (polled <= 0)
                continue;
            char buffer[64];
            const ssize_t n = ::read(stdoutFd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail("exited before it listened");
            line.append(buffer, static_cast<std::size_t>(n));
        }
        line.resize(line.find('\n'));
        if (line.empty() || line.size() > 5 || line.find_first_not_of("0123456789") != std::string::npos)
            fail("printed \"" + line + "\" instead of its port");
        listeningPort = std::stoi(line);
        closeFd(stdoutFd); // nothing more comes on it
    }

    StandinOptions options;
    TempFolder folder;
    pid_t child = -1;
    int stdinFd = -1; // closing it also stops the stand-in
    int stdoutFd = -1;
    int listeningPort = 0;
};

} // namespace testSupport
