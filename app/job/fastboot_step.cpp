#include "app/job/fastboot_step.h"

#include "app/job/colours.h"
#include "app/job/position_slot.h"
#include "app/job/row_operations.h"
#include "app/job/station.h"
#include "dload/result_code.h"
#include "fastboot/stage.h"

namespace {

static_assert(fastboot::kFastbootStageFailed == kResultFastbootFail);

// The stage's view of a position: its row through the row operations, its log, its port
// record and its job fields.
class SlotView final : public fastboot::FastbootPosition {
  public:
    explicit SlotView(PositionSlot& slot) : slot_(slot) {}

    void LogLine(const std::string& text) override { slot_.log.Write("%s", text.c_str()); }
    void Note(const std::string& text) override { slot_.Note(text); }
    void ShowStatus(const std::string& text) override {
        ShowPositionStatus(slot_, text, kColourBlack);
    }
    void ReportStatus(const std::string& text) override {
        ReportPositionStatus(slot_, text, kColourBlack);
    }
    void ShowPercent(std::uint32_t percent) override { ShowPositionPercent(slot_, percent); }
    std::string InterfacePath() const override { return slot_.GetPortInfo().interfacePath; }
    bool RanEmergencyPhase() const override { return slot_.emergencyPhase != 0; }
    bool JobRunning() const override { return slot_.info.jobState == kJobRunning; }
    void RecordResult(std::int32_t code) override { slot_.info.resultCode = code; }
    fastboot::FastbootPlan& Plan() override { return slot_.station->fastboot; }

  private:
    PositionSlot& slot_;
};

}  // namespace

bool RunFastbootStep(PositionSlot& slot) {
    SlotView view(slot);
    return fastboot::RunFastbootStage(view) == 1;
}
