/*
 * Recovers the message of a stored exception by rethrowing and catching it here.
 */
#include "core/future.h"

namespace future::detail
{

std::string exceptionMessage(std::exception_ptr error)
{
    // std::rethrow_exception has undefined behaviour on null.
    if (!error)
        return "Unknown exception";
    try
    {
        std::rethrow_exception(error);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "Unknown exception";
    }
}

} // namespace future::detail
