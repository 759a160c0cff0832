#pragma once

// Carries out the action records that the editor's components dispatch, one
// at a time on the message thread, in dispatch order.

#include "ui/core/component/comparableAny.h"

class GravelumePluginEditor;

namespace actions
{
// Handles one record. Records of a kind that nothing handles yet are logged
// with their type and otherwise ignored.
void dispatch(GravelumePluginEditor& editor, const ComparableAny& record);
} // namespace actions
