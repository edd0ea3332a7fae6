#pragma once
// What the emergency download stages read and write of their position: its protocol host and
// log, its port record, its row (through the job's row operations), its result code and the
// image streaming state it keeps between steps. The download job's job::PositionSlot implements it;
// the stages run on that position's job thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "discovery/normal_mode_rule.h"
#include "discovery/port_info.h"
#include "platform/clock.h"
#include "platform/device_tree.h"
#include "platform/operator_prompt.h"

class CDloader;
struct DownloadConfig;
namespace logs {
class CDownloadLog;
}  // namespace logs
class CFileMapping;
namespace dload {
class SharedImages;
}  // namespace dload

class DownloadPosition {
  public:
    virtual ~DownloadPosition() = default;

    virtual CDloader& Loader() = 0;
    virtual logs::CDownloadLog& Log() = 0;

    // A copy of the position's port record, and the store of a refreshed one. The record is
    // shared with the window's thread, so stages never hold a reference to it.
    virtual discovery::PortInfo Port() const = 0;
    virtual void StorePort(const discovery::PortInfo& port) = 0;

    // job::ReportPositionStatus in black: column 3 of the row while the phone is present, and in
    // every case one line of the log.
    virtual void ReportStatus(const std::string& text) = 0;
    // job::ShowPositionPercent: the throttled percentage display.
    virtual void ShowPercent(std::uint32_t percent) = 0;
    // job::ShowPositionPort: column 1 from the port record.
    virtual void ShowPort() = 0;
    // Writes the position's result code.
    virtual void RecordResult(std::int32_t code) = 0;

    // The partition table mapping the position keeps until its next job starts, and its view.
    virtual std::unique_ptr<CFileMapping>& ImageMapping() = 0;
    virtual const unsigned char*& MappedView() = 0;
    // The image mappings the position's station shares among its positions.
    virtual dload::SharedImages& Images() = 0;
    // Bytes of user-defined partition images sent in the current job.
    virtual std::uint32_t& BytesStreamed() = 0;
    // Bytes of any image the phone has taken, for the whole job's progress.
    virtual void CountSentBytes(std::uint32_t /*bytes*/) {}
    // The station's download file: the images the stages send and where they lie.
    virtual const DownloadConfig& Config() const = 0;
    // The device tree the position's phone is found in (again, after a reboot).
    virtual platform::DeviceTree& Tree() = 0;
    // The operator's message boxes (the station's prompt).
    virtual platform::OperatorPrompt& Prompt() = 0;
    // What the stages pause, time out and measure on (the station's clock).
    virtual platform::Clock& Clock() = 0;
    // How the phone is recognised when it comes back in normal mode.
    virtual discovery::NormalModeRule NormalMode() const { return discovery::NormalModeRule(); }
};
