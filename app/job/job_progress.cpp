/*
 * Combines byte counts and the fastboot stage's percent into one figure for a whole job.
 * EstimateJobBytes measures the image files, and Start takes that estimate and clears the previous
 * job's state, so it must come before the reports. The reports of both phases update their own
 * fields under one lock; Permille weighs them by bytes through ComputeLocked.
 */
#include "app/job/job_progress.h"

#include <algorithm>

#include "config/dld_xml_parser.h"
#include "config/image_path.h"
#include "platform/files.h"

namespace job {

namespace {

std::uint64_t ImageBytes(const std::string& xmlPath, const ImageEntry& image) {
    if (image.file.empty())
        return 0;
    return platform::FileSize(ImagePath(xmlPath, image.file)).value_or(0);
}

}  // namespace

JobByteEstimate EstimateJobBytes(const CDldXmlParser& parser, const std::string& xmlPath,
                                 bool emergencyPhase) {
    JobByteEstimate estimate;
    if (emergencyPhase) {
        const auto& boot = parser.BootloaderImages();
        // Image 0 is the programmer, image 1 the partition table or boot image; later entries
        // of the list are never sent.
        if (!boot.empty())
            estimate.programmer = ImageBytes(xmlPath, boot[0]);
        // The programmer is part of the emergency bytes, so Total() must not add it again.
        estimate.emergency = estimate.programmer;
        if (boot.size() > 1)
            estimate.emergency += ImageBytes(xmlPath, boot[1]);
        for (const ImageEntry& image : parser.UserDefinePartitionImages())
            estimate.emergency += ImageBytes(xmlPath, image);
    }
    for (const ImageEntry& image : parser.FastbootImages())
        estimate.fastboot += ImageBytes(xmlPath, image);
    return estimate;
}

void JobProgress::Start(const JobByteEstimate& estimate) {
    std::lock_guard<std::mutex> guard(lock_);
    estimate_ = estimate;
    emergencyDone_ = 0;
    emergencyEnded_ = false;
    fastbootFraction_ = 0;
    fastbootFloor_ = 0;
    fastbootCeiling_ = 0;
    finished_ = false;
    shown_ = 0;
}

void JobProgress::AddEmergencyBytes(std::uint64_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    // A count of 0 means that nothing was reported yet. With a programmer of 50 bytes, a first
    // report of 10 makes 60.
    if (emergencyDone_ == 0)
        emergencyDone_ = estimate_.programmer;
    emergencyDone_ += bytes;
}

void JobProgress::EmergencyDone() {
    std::lock_guard<std::mutex> guard(lock_);
    // ComputeLocked now takes the whole emergency estimate, even if fewer bytes were counted.
    emergencyEnded_ = true;
}

void JobProgress::FastbootSteps(std::uint64_t done, std::uint64_t next, std::uint64_t total) {
    if (total == 0)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    fastbootFloor_ = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    fastbootCeiling_ = std::min(1.0, static_cast<double>(done + next) / static_cast<double>(total));
    // A finished step lifts the fraction to its end when the time estimate lagged behind; a lower
    // floor never pulls it back.
    fastbootFraction_ = std::max(fastbootFraction_, fastbootFloor_);
}

void JobProgress::FastbootEstimate(std::uint32_t percent, std::uint32_t base) {
    // Keeps the unsigned subtractions below from wrapping and the divisor above 0.
    if (base >= 100 || percent <= base)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    // Percent 55 from base 40 gives 15 / 60 = 0.25. If the running step spans 0.5 to 0.75, the
    // clamp makes that 0.5.
    const double byTime = static_cast<double>(percent - base) / static_cast<double>(100 - base);
    // The time estimate knows nothing of the link: it moves the bar only inside the running
    // step.
    fastbootFraction_ =
        std::max(fastbootFraction_, std::clamp(byTime, fastbootFloor_, fastbootCeiling_));
}

void JobProgress::Finish() {
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = true;
}

std::int32_t JobProgress::ComputeLocked() const {
    if (finished_)
        return kWhole;
    const std::uint64_t total = estimate_.Total();
    // With no measurable image the bar stays at 0 until Finish.
    if (total == 0)
        return 0;
    // The count is capped at the estimate, so surplus bytes cannot eat into the fastboot share.
    const double emergency =
        emergencyEnded_ ? static_cast<double>(estimate_.emergency)
                        : static_cast<double>(std::min(emergencyDone_, estimate_.emergency));
    const double fastboot = fastbootFraction_ * static_cast<double>(estimate_.fastboot);
    // With 200 emergency bytes done, 800 fastboot bytes and a fraction of 0.5, the share is 600 /
    // 1000, shown as 600.
    const double share = (emergency + fastboot) / static_cast<double>(total);
    // The last thousandth waits for the job's end.
    return std::min(kWhole - 1, static_cast<std::int32_t>(share * kWhole));
}

std::int32_t JobProgress::Permille() {
    std::lock_guard<std::mutex> guard(lock_);
    shown_ = std::max(shown_, ComputeLocked());
    return shown_;
}

}  // namespace job
