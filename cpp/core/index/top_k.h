// The vector scan selects with the shared bounded top-k (`ScoredCandidateTopK`, order
// `compare_hits`), which keyword search and the hybrid cut use too; it lives in the base layer
// so that the keyword index below this one can use it.
#pragma once

#include "core/base/top_k.h"
