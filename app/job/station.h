#pragma once
// One station: what its positions share. A front end makes one and hands it to the download
// control, which gives it to every position; tests make as many as they like, side by side,
// with nothing to reset between them. Never copied or moved: positions point at it.

#include "app/job/progress_table.h"
#include "fastboot/engine.h"
#include "platform/device_tree.h"

namespace job {

class Station {
  public:
    // A station whose phones are found in tree; the caller keeps the tree alive meanwhile.
    explicit Station(platform::DeviceTree& tree = platform::DefaultDeviceTree()) : tree_(tree) {}
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // The rows of the progress list the positions write and the front end shows.
    ProgressTable progress;
    // The fastboot steps the first position at the stage builds for all, and their lock.
    fastboot::FastbootPlan fastboot;

    // Where the station's phones are found, by the scan and by a job waiting for its phone.
    platform::DeviceTree& Tree() const { return tree_; }

  private:
    platform::DeviceTree& tree_;
};

}  // namespace job
