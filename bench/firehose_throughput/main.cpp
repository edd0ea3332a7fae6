// Firehose throughput: bytes per second that the station's firehose host writes into a virtual
// firehose phone (program of one raw image through the HDLC component's raw tty link, the
// phone writing each sector into its storage file), against a plain copy over the same kind
// of link in the same run: the same bytes written to a pty in the same pieces, with a peer
// thread that reads them and writes them into a file. Runs are interleaved; the line gives the
// ratio firehose / copy as min, median and max over the runs (aim: >= 0.8).
//
// Only the program command is timed: from its status line to the next one (Sahara, configure
// and reset are fixed costs of a job, not of its bytes).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/spread.h"
#include "config/dld_xml_parser.h"
#include "config/download_config.h"
#include "dload/dloader.h"
#include "dload/download_position.h"
#include "dload/file_mapping.h"
#include "dload/hdlc_port.h"
#include "dload/port_ready.h"
#include "firehose/firehose_download.h"
#include "log/download_log.h"
#include "platform/device_tree.h"
#include "platform/dynamic_library.h"
#include "sim/firehose_sample.h"
#include "sim/station.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::size_t kPiece = 1024 * 1024;  // the host's payload pieces

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The position a firehose download reports to: it notes when the big image starts and ends.
class BenchPosition : public DownloadPosition {
  public:
    BenchPosition(CDloader& loader, logs::CDownloadLog& log, discovery::PortInfo port)
        : loader_(loader), log_(log), port_(std::move(port)) {}
    CDloader& Loader() override { return loader_; }
    logs::CDownloadLog& Log() override { return log_; }
    discovery::PortInfo Port() const override { return port_; }
    void StorePort(const discovery::PortInfo& port) override { port_ = port; }
    void ReportStatus(const std::string& text) override {
        if (text == "Programming big ...")
            start = Steady::now();
        else if (start != Steady::time_point{} && end == Steady::time_point{})
            end = Steady::now();
    }
    void ShowPercent(std::uint32_t) override {}
    void ShowPort() override {}
    void RecordResult(std::int32_t code) override { result = code; }
    std::unique_ptr<CFileMapping>& ImageMapping() override { return mapping_; }
    const unsigned char*& MappedView() override { return view_; }
    std::uint32_t& BytesStreamed() override { return streamed_; }
    platform::OperatorPrompt& Prompt() override { return prompt_; }
    dload::SharedImages& Images() override { return images_; }
    platform::Clock& Clock() override { return platform::SystemClock(); }
    // The phone never reboots here: the tree is only asked after a reboot.
    const DownloadConfig& Config() const override { return config_; }
    platform::DeviceTree& Tree() override { return *tree_; }

    Steady::time_point start{};
    Steady::time_point end{};
    std::int32_t result = 0;

  private:
    CDloader& loader_;
    logs::CDownloadLog& log_;
    discovery::PortInfo port_;
    std::unique_ptr<CFileMapping> mapping_;
    const unsigned char* view_ = nullptr;
    std::uint32_t streamed_ = 0;
    platform::SilentPrompt prompt_;
    dload::SharedImages images_;
    std::unique_ptr<platform::DeviceTree> tree_ = platform::MakeDeviceRootTree();
    const DownloadConfig config_;  // no download file: nothing here reads one
};

// A plain copy through a pty: the writer sends the bytes in kPiece writes, the peer reads and
// writes them into a file. Bytes per second.
double PlainCopy(const std::vector<char>& image, const std::string& file) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return 0;
    termios mode{};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto begin = Steady::now();
    std::thread peer([&] {
        std::vector<char> buffer(65536);
        std::size_t got = 0;
        while (got < image.size()) {
            const ssize_t n = ::read(master, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            if (::pwrite(out, buffer.data(), static_cast<std::size_t>(n),
                         static_cast<off_t>(got)) != n) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    });
    for (std::size_t at = 0; at < image.size();) {
        const std::size_t n = std::min(kPiece, image.size() - at);
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(slave, image.data() + at + done, n - done);
            if (w <= 0)
                break;
            done += static_cast<std::size_t>(w);
        }
        at += n;
    }
    peer.join();
    const double seconds = std::chrono::duration<double>(Steady::now() - begin).count();
    ::close(out);
    ::close(master);
    ::close(slave);
    return static_cast<double>(image.size()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "/tmp";
    int mib = 32;
    int runs = 5;
    CLI::App app{"Firehose write rate against a plain copy over a pty"};
    app.add_option("--dir", dir, "scratch folder's parent")->capture_default_str();
    app.add_option("--mib", mib, "image size in MiB")
        ->check(CLI::Range(1, 512))
        ->capture_default_str();
    app.add_option("--runs", runs, "interleaved runs")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    std::string pattern = dir + "/varnek-bench-firehose-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = pattern;
    const std::string load = work + "/load";
    std::string error;
    if (!sim::WriteFirehoseSampleLoad(load, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // One raw image on physical partition 0, nothing else.
    const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
    std::vector<char> image(bytes);
    std::mt19937 random(7);
    for (char& c : image)
        c = static_cast<char>(random());
    std::ofstream(load + "/ufs/big.img", std::ios::binary)
        .write(image.data(), static_cast<std::streamsize>(image.size()));
    WriteFile(load + "/ufs/rawprogram0.xml",
              "<data><program SECTOR_SIZE_IN_BYTES=\"4096\" filename=\"big.img\" label=\"big\" "
              "num_partition_sectors=\"0\" physical_partition_number=\"0\" start_sector=\"0\" "
              "sparse=\"false\"/></data>");
    WriteFile(load + "/download.xml",
              "<load><configuration><bootloaderimage/><fastbootimage/><modemimage/>"
              "<firehoseimage programmer=\"prog_firehose.elf\" storage=\"ufs\" bootable=\"none\">"
              "<rawprogram>ufs/rawprogram0.xml</rawprogram></firehoseimage>"
              "</configuration></load>");
    CDldXmlParser parser;
    if (!parser.Load(load + "/download.xml", error) || !parser.Parse(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    sim::StationOptions options;
    options.root = work + "/station";
    options.phones = "firehose";
    if (!sim::ParseStorageLayout("ufs:" + std::to_string(mib + 1) + "M", options.storage, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ::setenv("VARNEK_DEVICE_ROOT", options.root.c_str(), 1);
    sim::Station station;
    error = station.Start(options);
    platform::DynamicLibrary component;
    if (!error.empty() || !component.Load("PcomVeltraHDLCPort.dll", &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto create = reinterpret_cast<CreateObjectFn>(component.Find(hdlcport::kCreateObjectSymbol));

    std::vector<double> firehoseRates;
    std::vector<double> copyRates;
    std::vector<double> ratios;
    for (int run = 0; run < runs; ++run) {
        const double copy = PlainCopy(image, work + "/copy.bin");
        // A fresh phone each run: Sahara says Hello once per enumeration.
        station.Unplug("1");
        error = station.Plug("1", "firehose");
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const std::string tty = station.Status("1").ttyPath;
        discovery::PortInfo port;
        port.present = true;
        port.comNumber =
            static_cast<std::uint16_t>(std::stoi(tty.substr(tty.rfind("ttyUSB") + 6)) + 1);
        logs::CDownloadLog log;
        CDloader loader(log);
        IHDLCPort* object = create(hdlcport::kInterfaceName, 0);
        loader.SetPort(object);
        BenchPosition position(loader, log, port);
        const bool ready = SaharaWaitPortReady(position);
        const std::int32_t code =
            ready ? firehose::RunFirehoseDownload(position, parser.Firehose()) : -1;
        object->ClosePort();
        loader.SetPort(nullptr);
        object->Release();
        if (code != 0 || position.end == Steady::time_point{}) {
            std::fprintf(stderr, "run %d: the download failed (code %d)\n", run + 1, code);
            return 1;
        }
        const double seconds = std::chrono::duration<double>(position.end - position.start).count();
        const double rate = static_cast<double>(bytes) / seconds;
        firehoseRates.push_back(rate);
        copyRates.push_back(copy);
        ratios.push_back(rate / copy);
    }
    station.Stop();
    std::filesystem::remove_all(work);
    std::printf("image %d MiB, %d runs, pieces of %zu KiB\n", mib, runs, kPiece / 1024);
    std::printf("firehose program  %.1f MB/s (median)\n", bench::Median(firehoseRates) / 1e6);
    std::printf("plain pty copy    %.1f MB/s (median)\n", bench::Median(copyRates) / 1e6);
    const bench::Spread spread = bench::SpreadOf(ratios);
    std::printf("ratio firehose/copy min %.2f median %.2f max %.2f (aim >= 0.8)\n", spread.min,
                spread.median, spread.max);
    return 0;
}
