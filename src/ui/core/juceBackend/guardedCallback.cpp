#include "ui/core/juceBackend/guardedCallback.h"

#include "core/logging.h"

#include <exception>

namespace ui::juceBackend::guardedDetail
{

void runGuarded(const char* callback, void (*body)(void*), void* state) noexcept
{
    try
    {
        body(state);
    }
    catch (const std::exception& e)
    {
        try
        {
            LOG_ERROR("Exception in " << callback << ": " << e.what());
        }
        catch (...)
        {
            // Not even the log line could be built; the callback still returns.
        }
    }
    catch (...)
    {
        try
        {
            LOG_ERROR("Exception in " << callback << ": unknown exception");
        }
        catch (...)
        {
        }
    }
}

} // namespace ui::juceBackend::guardedDetail
