#pragma once
// The fastboot stage of a download job, after its emergency phase, over the position's record,
// row and log.

namespace job {

class PositionSlot;

// Runs the fastboot stage for the position on its job thread. True when every fastboot step
// succeeded; false with the position's result code set to 18 otherwise.
bool RunFastbootStep(PositionSlot& slot);

}  // namespace job
