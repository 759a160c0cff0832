/*
 * Works out the backend's address afresh on each call, so nothing here keeps an earlier value.
 */
#include "services/backend/backendOrigin.h"

#include <cstdlib>

#ifndef GRAVELUME_BACKEND_ORIGIN
#error "GRAVELUME_BACKEND_ORIGIN is set by the build (src/CMakeLists.txt)"
#endif

namespace backendAPI
{

std::string backendOrigin()
{
    const char* override = std::getenv("GRAVELUME_BACKEND_ORIGIN");
    std::string origin = override != nullptr && *override != '\0' ? override : GRAVELUME_BACKEND_ORIGIN;
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    return origin;
}

std::string backendBaseURL()
{
    return backendOrigin() + "/api/v1";
}

} // namespace backendAPI
