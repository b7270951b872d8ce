#include "pacing/PacingContext.h"

#include "common/Work.h"

namespace kavio::detail {

PacingStrand makePacingStrand() { return work::makeStrand(); }

}  // namespace kavio::detail
