// The cost of the backend client's frame around one request: getJSON of
// "connection_check" through the client (task queue, settings copied under
// the API mutex, our HTTP layer, the reply judged and parsed, the future
// waited for) against a bare libcurl loop that makes a fresh easy handle per
// request with the same headers, both against one stand-in backend, one
// request of each per iteration so that the stand-in's load meets both alike.
// The counters give both rates and their ratio (client / bare); the bare rate
// is the stand-in's own rate for one caller on a fresh connection.
//
// The stand-in is a child of this process and inherits its CPU affinity: run
// under taskset and both share the core.

#include "services/backend/backendAPI.h"
#include "support/backendStandin.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <string>

namespace backendAPIBench
{
namespace
{
class BenchAPI : public backendAPI::BackendAPI
{
public:
    using BackendAPI::BackendAPI;

    future::detail::Future<nlohmann::json> connectionCheck()
    {
        return enqueueRequest([this] { return getJSON<nlohmann::json>("connection_check"); });
    }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

void ConnectionCheckClientVsBareCurl(benchmark::State& state)
{
    testSupport::BackendStandin standin;
    const auto ann = standin.createAccount("ann");
    const std::string userAgent = "GravelumeClient/v2.3.1";
    BenchAPI api(standin.baseUrl(), userAgent);
    api.setAuthToken(ann.token);
    api.connectionCheck().wait();

    const std::string url = standin.baseUrl() + "/connection_check";
    const std::string authorization = "Authorization: Bearer " + ann.token;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, authorization.c_str());

    using Clock = std::chrono::steady_clock;
    Clock::duration clientTime{};
    Clock::duration bareTime{};
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(api.connectionCheck().wait());
        const auto t1 = Clock::now();
        std::string body;
        long status = 0;
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        const CURLcode result = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        benchmark::DoNotOptimize(nlohmann::json::parse(body));
        const auto t2 = Clock::now();
        if (result != CURLE_OK || status != 200)
        {
            state.SkipWithError("the bare request failed");
            break;
        }
        clientTime += t1 - t0;
        bareTime += t2 - t1;
    }
    curl_slist_free_all(headers);

    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const auto n = static_cast<double>(state.iterations());
    state.counters["client_per_s"] = n / seconds(clientTime);
    state.counters["bare_per_s"] = n / seconds(bareTime);
    state.counters["client_to_bare"] = seconds(bareTime) / seconds(clientTime);
}
} // namespace

BENCHMARK(ConnectionCheckClientVsBareCurl)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(5.0);

} // namespace backendAPIBench
