#pragma once

// Content loader doubles for the tests of library resolution and the commit:
// one that answers as a script says (and counts what it is asked), and one
// that never answers, like a loader stuck on a download.

#include "services/store/contentLoader.h"
#include "services/signalFlow/libraryResolution.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testSupport
{

// Answers through the two functions; a missing function fails the request
// with "not scripted".
class ScriptedContentLoader final : public ContentLoader
{
public:
    std::function<future::detail::Future<ItemData>(const qdx::core::UUID&)> onRevision;
    std::function<future::detail::Future<LocalDataRef>(const std::string&)> onBlob;
    std::atomic<int> revisionRequests{0};
    std::atomic<int> blobRequests{0};

    future::detail::Future<ItemData> getDataForItemRevision(const qdx::core::UUID& revisionId) override
    {
        ++revisionRequests;
        if (!onRevision)
            throw std::runtime_error("not scripted");
        return onRevision(revisionId);
    }

    future::detail::Future<LocalDataRef> fetchBlob(const std::string& contentHash) override
    {
        ++blobRequests;
        if (!onBlob)
            throw std::runtime_error("not scripted");
        return onBlob(contentHash);
    }
};

// Keeps every promise and settles none, until a test settles them late.
class SilentContentLoader final : public ContentLoader
{
public:
    future::detail::Future<ItemData> getDataForItemRevision(const qdx::core::UUID&) override
    {
        auto [promise, future] = future::detail::makePromise<ItemData>();
        std::lock_guard lock(mutex);
        revisions.push_back(promise);
        return std::move(future);
    }

    future::detail::Future<LocalDataRef> fetchBlob(const std::string&) override
    {
        auto [promise, future] = future::detail::makePromise<LocalDataRef>();
        std::lock_guard lock(mutex);
        blobs.push_back(promise);
        return std::move(future);
    }

    // Answers everything asked so far with an error, as a download that
    // finally gives up would.
    void failAllLate()
    {
        std::lock_guard lock(mutex);
        for (auto& promise : revisions)
            promise.reject(std::make_exception_ptr(std::runtime_error("late")));
        for (auto& promise : blobs)
            promise.reject(std::make_exception_ptr(std::runtime_error("late")));
        revisions.clear();
        blobs.clear();
    }

    std::size_t pending()
    {
        std::lock_guard lock(mutex);
        return revisions.size() + blobs.size();
    }

private:
    std::mutex mutex;
    std::vector<future::detail::Promise<ItemData>> revisions;
    std::vector<future::detail::Promise<LocalDataRef>> blobs;
};

} // namespace testSupport
