#pragma once

// The start-up sync and the factory library.

#include "core/uuid.h"

// The root folder revision of the factory library, the library the backend
// holds for every user and that is merged into each user's own. It is fixed in
// the program, so every installation pulls the same revision by id.
inline constexpr qdx::core::UUID factoryRootRevisionId =
    qdx::core::uuidLiteral("018eaa18-bfe9-79fd-81b4-a20422e35f26");
