// The editor test program replaces the global operator new once, here: more
// than one of its suites (the editor's tick, the standalone plug-in holder's
// audio path) counts allocations with it.

#include "support/allocationCounting.h"

GRAVELUME_TEST_COUNTING_OPERATOR_NEW()
