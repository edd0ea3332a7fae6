#pragma once
// The whole job's progress of one position, for a bar that only grows: the bytes of the whole
// load (emergency images and fastboot images together) against what has gone out so far.
// The emergency phase counts the bytes the phone accepted; the fastboot phase counts each
// finished step's bytes (a sparse part by its own bytes) and, within a step, follows the
// stage's time estimate without passing the step's end. Thread-safe: the job thread and the
// fastboot ticker thread both report.

#include <cstdint>
#include <mutex>

class CDldXmlParser;

namespace job {

struct JobByteEstimate {
    std::uint64_t programmer = 0;  // the flash programmer, sent before any image
    std::uint64_t emergency = 0;   // every emergency image, programmer included
    std::uint64_t fastboot = 0;    // every fastboot image, by its file's bytes
    std::uint64_t Total() const { return emergency + fastboot; }
};

// The estimate for a job over the load of parser (read from xmlPath); without the emergency
// phase (a phone found in fastboot mode) its images count nothing. Image files are measured
// afresh, so images over 4 GiB count in full; a missing one counts 0.
JobByteEstimate EstimateJobBytes(const CDldXmlParser& parser, const std::string& xmlPath,
                                 bool emergencyPhase);

class JobProgress {
  public:
    static constexpr std::int32_t kWhole = 1000;

    // A new job: nothing done.
    void Start(const JobByteEstimate& estimate);
    // Emergency bytes the phone took; the programmer counts as done from the first of them.
    void AddEmergencyBytes(std::uint64_t bytes);
    // The emergency phase succeeded: all of it is done.
    void EmergencyDone();
    // The fastboot steps: done of total bytes finished, the running step next bytes long.
    void FastbootSteps(std::uint64_t done, std::uint64_t next, std::uint64_t total);
    // The fastboot stage's own estimate in percent, from base (40 after an emergency phase).
    void FastbootEstimate(std::uint32_t percent, std::uint32_t base);
    // The job succeeded: the whole is done.
    void Finish();

    // Thousandths of the whole job, never less than an earlier answer in the same job.
    std::int32_t Permille();

  private:
    std::int32_t ComputeLocked() const;

    std::mutex lock_;
    JobByteEstimate estimate_;
    std::uint64_t emergencyDone_ = 0;
    bool emergencyEnded_ = false;
    double fastbootFraction_ = 0;  // 0..1 of the fastboot phase
    double fastbootFloor_ = 0;     // finished steps' share
    double fastbootCeiling_ = 0;   // the running step's end
    bool finished_ = false;
    std::int32_t shown_ = 0;
};

}  // namespace job
