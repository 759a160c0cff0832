#pragma once

// A library whose user check never answers, standing for a check that hangs:
// while a HangingLibraryUserCheck lives, the service container is made with
// such a library, so its start-up meets the wait limit at that step.

#include "services/library/library.h"
#include "services/services.h"
#include "services/store/localContentLoader.h"

#include <memory>
#include <vector>

namespace testSupport
{
class HangingUserCheckLibrary : public Library
{
public:
    using Library::Library;

    // Its promise is kept unsettled until the library goes.
    future::detail::Future<void> checkUser() override
    {
        auto pair = future::detail::makePromise<void>();
        unanswered.push_back(pair.promise);
        return pair.future;
    }

private:
    std::vector<future::detail::Promise<void>> unanswered;
};

class HangingLibraryUserCheck
{
public:
    HangingLibraryUserCheck()
    {
        GlobalServices::setLibraryFactory(
            [](const GlobalServices& s)
            {
                return std::make_shared<HangingUserCheckLibrary>(s.localDatabase, s.backendAPI,
                                                                 s.contentLoader, s.userManager, s.blobStore);
            });
    }
    ~HangingLibraryUserCheck() { GlobalServices::setLibraryFactory({}); }

    HangingLibraryUserCheck(const HangingLibraryUserCheck&) = delete;
    HangingLibraryUserCheck& operator=(const HangingLibraryUserCheck&) = delete;
};
} // namespace testSupport
