#pragma once
// One station: what its positions share. A front end makes one and hands it to the download
// control, which gives it to every position; tests make as many as they like, side by side,
// with nothing to reset between them. Never copied or moved: positions point at it.

#include "fastboot/engine.h"

class Station {
  public:
    Station() = default;
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // The fastboot steps the first position at the stage builds for all, and their lock.
    fastboot::FastbootPlan fastboot;
};
