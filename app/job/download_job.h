#pragma once
// The download job of one position, on a detached thread of its own: the emergency phase for
// a phone found as an emergency-download port (component, port wait, emergency sequence),
// then the fastboot phase when the download file lists fastboot images, then the result in
// the row, the elapsed time and the closed log.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace job {

class PositionSlot;

// Resets the per-job fields (emergency phase flag, start and end time, result code, bytes
// streamed, the image mapping of the last job) and starts RunDownloadJob on a new detached
// thread. False, with nothing changed, for a position of no station, while a job thread of this
// position is still alive or when no thread can be started. Called on the window's thread or the
// scan thread.
bool StartDownloadJob(PositionSlot& slot);

// The job itself, on the job thread. Returns the thread's exit code, 1. Ends with result code
// 0, 2, 3, 17 or 18 in slot.info.resultCode and the job state 2 (ended).
unsigned RunDownloadJob(PositionSlot& slot);

// Blocks until the position's job thread has let go of the position, or timeoutMs of real
// time passed. True when no job thread is alive.
bool WaitForJobThread(const PositionSlot& slot,
                      std::uint32_t timeoutMs = std::numeric_limits<std::uint32_t>::max());

// The fastboot phase of a job: true on success. Run only when the fastboot image list is not
// empty, on the job thread; the job records 18 on false and 0 on true.
// A station's stage (Station::fastbootStage) is RunFastbootStep unless a test puts in its own;
// empty: none, and a job then treats its fastboot phase as if the download file listed no
// fastboot images.
using FastbootStage = std::function<bool(PositionSlot&)>;

// The component the emergency phase loads unless its station names another:
// "PcomVeltraHDLCPort.dll" (libPcomVeltraHDLCPort.so beside the program, then on the library
// path).
inline constexpr const char* kHdlcComponentName = "PcomVeltraHDLCPort.dll";

}  // namespace job
