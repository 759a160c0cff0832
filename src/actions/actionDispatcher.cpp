#include "actions/actionDispatcher.h"

#include "core/logging.h"
#include "ui/core/component/typeName.h"

namespace actions
{
void dispatch(GravelumePluginEditor&, const ComparableAny& record)
{
    LOG_INFO("Action not handled yet: " << readableTypeName(record.value.type()));
}
} // namespace actions
