/*
 * Holds the process's host pointer in one atomic that installHost overwrites and the queries read.
 */
#include "standalone/standaloneHost.h"

#include <atomic>

namespace
{
std::atomic<StandaloneHost*> installedHost{nullptr};
} // namespace

namespace standalone
{
void installHost(StandaloneHost* host)
{
    installedHost.store(host);
}

StandaloneHost* host()
{
    return installedHost.load();
}

bool isStandalone()
{
    return host() != nullptr;
}

std::string getAudioDeviceName()
{
    // Loaded once, so that the null check and the call use the same pointer.
    StandaloneHost* current = host();
    return current != nullptr ? current->getAudioDeviceName() : std::string("Unknown");
}
} // namespace standalone
