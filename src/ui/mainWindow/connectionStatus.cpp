/*
 * Reduces one reading of the backend client to a single status by tests in falling priority, so a
 * required update hides an HTTP error found in the same reading.
 */
#include "ui/mainWindow/connectionStatus.h"

backendAPI::BackendAPI::ConnectionStatus connectionStatusOf(const backendAPI::BackendAPI::ConnectionReading& reading)
{
    using API = backendAPI::BackendAPI;
    using Status = API::ConnectionStatus;
    if (reading.unauthorized || reading.forcedLogout)
        return Status::LogoutRequired;
    if (reading.updateState == API::UpdateState::UpdateRequired)
        return Status::UpdateRequired;
    switch (reading.connectionState)
    {
    case API::ConnectionState::HTTPError:
        return Status::HTTPError;
    case API::ConnectionState::NetworkError:
        return Status::NetworkError;
    case API::ConnectionState::Initial:
        return Status::NotChecked;
    case API::ConnectionState::OK:
        // Of the listed states only OK goes on to the choice between the two connected codes.
        break;
    }
    return reading.updateState == API::UpdateState::UpdateAvailable ? Status::ConnectedUpdateAvailable
                                                                     : Status::Connected;
}
