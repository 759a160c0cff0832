#pragma once

// Where this build's backend lives. The origin (scheme, host and port) is a
// build setting, the CMake cache variable GRAVELUME_BACKEND_ORIGIN; at run
// time the environment variable of the same name replaces it, to point the
// program at a local stand-in backend. The default,
// "https://backend.gravelume.invalid", can never resolve: a build that was not
// told where its backend is sends nothing (and no credentials) anywhere.

#include <string>

namespace backendAPI
{

// The environment's GRAVELUME_BACKEND_ORIGIN when set and not empty, else the
// build's; trailing "/" dropped.
std::string backendOrigin();

// backendOrigin() followed by "/api/v1": what the service container hands to BackendAPI.
std::string backendBaseURL();

} // namespace backendAPI
