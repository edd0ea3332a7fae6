// The two port waits against a scripted port on a manual clock: how often the port is opened,
// what is read, the pauses between, and what the log says when the wait gives up.

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/download_config.h"
#include "dload/download_position.h"
#include "dload/file_mapping.h"
#include "dload/port_ready.h"
#include "dloader_fixture.h"
#include "platform/device_tree.h"

namespace {

class ScriptedPosition : public DownloadPosition {
  public:
    ScriptedPosition(CDloader& loader, logs::CDownloadLog& log, platform::Clock& clock)
        : loader_(loader), log_(log), clock_(clock) {}
    CDloader& Loader() override { return loader_; }
    logs::CDownloadLog& Log() override { return log_; }
    discovery::PortInfo Port() const override {
        discovery::PortInfo port;
        port.comNumber = 7;
        return port;
    }
    void StorePort(const discovery::PortInfo&) override {}
    void ReportStatus(const std::string& text) override { log_.Write("%s", text.c_str()); }
    void ShowPercent(std::uint32_t) override {}
    void ShowPort() override {}
    void RecordResult(std::int32_t) override {}
    std::unique_ptr<CFileMapping>& ImageMapping() override { return mapping_; }
    const unsigned char*& MappedView() override { return view_; }
    std::uint32_t& BytesStreamed() override { return streamed_; }
    platform::OperatorPrompt& Prompt() override { return prompt_; }
    dload::SharedImages& Images() override { return images_; }
    const DownloadConfig& Config() const override { return config_; }
    platform::DeviceTree& Tree() override { return *tree_; }
    platform::Clock& Clock() override { return clock_; }

  private:
    CDloader& loader_;
    logs::CDownloadLog& log_;
    platform::Clock& clock_;
    std::unique_ptr<CFileMapping> mapping_;
    const unsigned char* view_ = nullptr;
    std::uint32_t streamed_ = 0;
    platform::SilentPrompt prompt_;
    dload::SharedImages images_;
    // Below whichever device root the test's virtual station sets.
    std::unique_ptr<platform::DeviceTree> tree_ = platform::MakeDeviceRootTree();
    const DownloadConfig config_;  // no download file: nothing here reads one
};

Bytes SaharaHello() {
    Bytes hello(48, 0);
    hello[0] = 1;
    hello[4] = 48;
    return hello;
}

struct WaitCase {
    const char* name;
    bool sahara;
    std::function<void(FakePort&)> script;
    bool ready;
    std::size_t opens;           // OpenPort calls
    std::uint32_t minElapsedMs;  // pauses the wait made, at least
    std::vector<std::string> log;
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class PortWaitTest : public DloaderTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(PortWaitTest, OpensReadsAndGivesUpAsTheCaseSays) {
    const WaitCase& c = GetParam();
    c.script(port_);
    ScriptedPosition position(*loader_, log_, clock_);
    EXPECT_EQ(c.sahara ? SaharaWaitPortReady(position) : WaitPortReady(position), c.ready);
    EXPECT_EQ(port_.Calls("OpenPort").size(), c.opens);
    EXPECT_GE(Elapsed(), c.minElapsedMs);
    EXPECT_EQ(Logged(), c.log);
}

const WaitCase kWaitCases[] = {
    {.name = "PortThatNeverOpens",
     .sahara = false,
     .script =
         [](FakePort& p) {
             p.opens = {false, false, false};
         },
     .ready = false,
     .opens = 3,
     .minElapsedMs = 500 + 1000 + 1500,
     .log = {"Opening COM7Failed"}},
    {.name = "SaharaPortThatNeverOpens",
     .sahara = true,
     .script =
         [](FakePort& p) {
             p.opens = {false, false, false};
         },
     .ready = false,
     .opens = 3,
     .minElapsedMs = 500 + 1000 + 1500,
     .log = {"Opening COM7Failed"}},
    // Draining reopens before every read for 4 s, then the probe's answer counts.
    {.name = "ChattyPhone",
     .sahara = false,
     .script =
         [](FakePort& p) {
             p.readMs = 500;
             for (int i = 0; i < 8; ++i)
                 p.Reply({0x55, 0x66});
             p.Reply({0x13, 0x01, 0x7E});
         },
     .ready = true,
     .opens = 8,
     .minElapsedMs = 4000,
     .log = std::vector<std::string>(8, "Opening COM7Success")},
    // Five reads that time out, a pause after each; a port that is open and well is not
    // reopened, so nothing its driver holds is lost.
    {.name = "SilentSaharaPhone",
     .sahara = true,
     .script = [](FakePort& p) { p.Silence(5); },
     .ready = false,
     .opens = 1,
     .minElapsedMs = 5 * 1000,
     .log = {"Opening COM7Success", "Can not read from phone."}},
    // The Hello was taken by an earlier opener: what comes is no Hello; each such read uses
    // an attempt without a pause.
    {.name = "SkippedHello",
     .sahara = true,
     .script =
         [](FakePort& p) {
             for (int i = 0; i < 5; ++i)
                 p.Reply({3, 0, 0, 0, 20, 0, 0, 0, 13, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0});
         },
     .ready = false,
     .opens = 1,
     .minElapsedMs = 0,
     .log = {"Opening COM7Success", "Can not read from phone."}},
    // A read that failed with an error (not a time-out) means the port broke: it is reopened.
    {.name = "SaharaPortThatBrokeIsReopened",
     .sahara = true,
     .script =
         [](FakePort& p) {
             p.errorCode = EIO;
             p.Silence(1);
             p.replies.emplace_back(SaharaHello());
         },
     .ready = true,
     .opens = 2,
     .minElapsedMs = 1000,
     .log = {"Opening COM7Success", "Opening COM7Success"}},
};

INSTANTIATE_TEST_SUITE_P(Waits, PortWaitTest, ::testing::ValuesIn(kWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
