#pragma once

// The backend connection as the main window shows it: one code from what the
// client read at once. The first rule that holds decides:
//
//   refused token or demanded log-out  LogoutRequired 5
//   update required                    UpdateRequired 4
//   last reply refused (HTTPError)     HTTPError 6
//   last exchange failed               NetworkError 1
//   nothing judged yet                 NotChecked 0
//   connected, update available        ConnectedUpdateAvailable 3
//   connected                          Connected 2
//
// A refused token comes first: the user must log in again whatever else the
// backend said. The sync indicator shows the code and the editor's timer logs
// the user out on LogoutRequired.

#include "services/backend/backendAPI.h"

backendAPI::BackendAPI::ConnectionStatus connectionStatusOf(const backendAPI::BackendAPI::ConnectionReading& reading);
