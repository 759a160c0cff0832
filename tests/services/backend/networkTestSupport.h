#pragma once

// Network helpers of the backend client's and the account services' tests.
//
// LoopbackResponder: a bare HTTP peer on a free loopback port, for what the
// stand-in backend cannot do on purpose: answer with a redirect, send an
// endless body, or show the exact bytes of a request. One connection at a
// time: it reads the request head and the body its Content-Length announces,
// records them, lets the answer function write whatever it likes, and closes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace backendTest
{

class LoopbackResponder
{
public:
    using Answer = std::function<void(int socket, const std::string& request)>;

    // Answers every request with these bytes.
    static Answer reply(std::string response)
    {
        return [response = std::move(response)](int socket, const std::string&) { send(socket, response); };
    }

    // Writes all bytes; false once the peer is gone.
    static bool send(int socket, std::string_view bytes)
    {
        while (!bytes.empty())
        {
            const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    explicit LoopbackResponder(Answer answerWith) : answer(std::move(answerWith))
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(stopPipe, O_CLOEXEC) != 0)
            throw std::runtime_error("LoopbackResponder: cannot listen");
        listeningPort = ntohs(address.sin_port);
        thread = std::thread([this] { run(); });
    }

    ~LoopbackResponder()
    {
        (void)::write(stopPipe[1], "x", 1);
        thread.join();
        ::close(listener);
        ::close(stopPipe[0]);
        ::close(stopPipe[1]);
    }

    LoopbackResponder(const LoopbackResponder&) = delete;
    LoopbackResponder& operator=(const LoopbackResponder&) = delete;

    int port() const { return listeningPort; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(listeningPort); }

    // Every request received so far: head and body, as they came.
    std::vector<std::string> requests()
    {
        std::lock_guard lock(mutex);
        return received;
    }

private:
    void run()
    {
        for (;;)
        {
            pollfd ready[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0)
                continue;
            if (ready[1].revents != 0)
                return;
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            const std::string request = readRequest(connection);
            {
                std::lock_guard lock(mutex);
                received.push_back(request);
            }
            answer(connection, request);
            ::shutdown(connection, SHUT_WR);
            ::close(connection);
        }
    }

    // The head, and as much body as Content-Length announces; gives up after
    // a second of silence.
    static std::string readRequest(int connection)
    {
        std::string data;
        std::size_t wanted = std::string::npos;
        char buffer[4096];
        while (wanted == std::string::npos || data.size() < wanted)
        {
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, 1000) <= 0)
                break;
            const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(n));
            const auto headEnd = data.find("\r\n\r\n");
            if (wanted == std::string::npos && headEnd != std::string::npos)
                wanted = headEnd + 4 + contentLength(data.substr(0, headEnd));
        }
        return data;
    }

    static std::size_t contentLength(std::string head)
    {
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto at = head.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    }

    Answer answer;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    int listeningPort = 0;
    std::thread thread;
    std::mutex mutex;
    std::vector<std::string> received;
};

// A loopback port on which nobody listens (it was free a moment ago).
inline int closedLoopbackPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// Sets (or, with nullptr, removes) an environment variable for the life of
// the object. Make it before any thread that makes requests starts, and let
// those end first: the environment has no lock.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* variable, const char* value) : name(variable)
    {
        if (const char* old = std::getenv(variable))
            previous = old;
        if (value != nullptr)
            ::setenv(variable, value, 1);
        else
            ::unsetenv(variable);
    }
    ~ScopedEnvironment()
    {
        if (previous)
            ::setenv(name.c_str(), previous->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

// Requests of a test reach only loopback, whatever proxy the environment names.
struct NoProxies
{
    ScopedEnvironment lower{"no_proxy", "*"};
    ScopedEnvironment upper{"NO_PROXY", "*"};
};

} // namespace backendTest
