#pragma once
// Why a job failed, in plain words, for the position's log and varnek-run's failure line. The
// row keeps the phase's text ("Download bootloader fail"); the stage below it knew more: the
// code it recorded before the job replaced it, and the words it used last.

#include <cstdint>
#include <string>

// finalCode: the job's result; stageCode: the code the failing stage had recorded (the running
// value 20 when it recorded none); detail: the stage's own words, if any. Empty for success.
std::string FailureReason(std::int32_t finalCode, std::int32_t stageCode,
                          const std::string& detail);
