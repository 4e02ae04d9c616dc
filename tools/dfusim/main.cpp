// dfusim: the simulated DFU device on a pseudo-terminal, for the wizard's
// tests and the demo. Prints the terminal's path, serves the serial link on
// it until SIGTERM or SIGINT, and writes what the device received where
// --flash and --report say. Linux only; see README.md for its options.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dfu_device.h"
#include "link_server.h"
#include "wizard/core/dfu_host.h"
#include "wizard/core/steady_clock.h"

namespace {

volatile sig_atomic_t g_bStop = 0, g_bDump = 0;
void OnStop(int) { g_bStop = 1; }
void OnDump(int) { g_bDump = 1; }
// SIGUSR2: the USB reset that a device waiting in appDETACH enters DFU mode at.
volatile sig_atomic_t g_bReset = 0;
void OnReset(int) { g_bReset = 1; }

uint32_t Crc32(const std::vector<uint8_t>& v) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : v) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Written beside the target and renamed over it, so a reader never sees half a file.
bool WriteFile(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

void Dump(const dfusim::Device& device, const std::string& flash, const std::string& report) {
    std::string bytes, text;
    char line[160];
    if (!device.Config().bDfuSe) {
        const std::vector<uint8_t>& fw = device.PlainFirmware();
        bytes.assign(fw.begin(), fw.end());
        std::snprintf(line, sizeof line, "plain size %zu crc32 0x%08X\n", fw.size(), Crc32(fw));
        text += line;
    } else {
        for (const dfusim::Device::Run& r : device.WrittenRuns()) {
            bytes.append(r.data.begin(), r.data.end());
            std::snprintf(line, sizeof line, "alternate %u address 0x%08X size %zu crc32 0x%08X\n", r.nAlternate,
                          r.nAddress, r.data.size(), Crc32(r.data));
            text += line;
        }
    }
    // Application mode: whether it still runs its firmware, or was detached
    // and waits for the USB reset.
    text += device.WaitsForReset() ? "mode detached\n" : device.InAppMode() ? "mode application\n" : "mode dfu\n";
    // The memory (alternate setting) last selected: which one a plain
    // device's memories, which share their bytes here, was read or written through.
    text += "selected " + std::to_string(device.Alternate()) + "\n";
    std::snprintf(line, sizeof line, "manifested %s\nstate %s\nrequests %u\nblocks %zu\nerases %zu\nuploads %u\n"
                  "violations %zu\n",
                  device.HasManifested() ? "yes" : "no", quenwick::StateName(device.State()), device.Requests(),
                  device.Blocks().size(), device.Erased().size(), device.Uploads(), device.Violations().size());
    text += line;
    for (const std::string& v : device.Violations()) text += "violation " + v + "\n";
    if (!flash.empty() && !WriteFile(flash, bytes)) std::fprintf(stderr, "dfusim: cannot write %s\n", flash.c_str());
    if (!report.empty() && !WriteFile(report, text)) std::fprintf(stderr, "dfusim: cannot write %s\n", report.c_str());
}

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr, "dfusim: %s\nsee tools/dfusim/README.md for the options\n", why);
    std::exit(2);
}

unsigned long Number(const char* s) {
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(s, &end, 0);
    if (errno || !end || *end || end == s) Usage((std::string("not a number: ") + s).c_str());
    return n;
}

dfusim::DeviceConfig::Final FinalNamed(const char* s) {
    using Final = dfusim::DeviceConfig::Final;
    static const std::pair<const char*, Final> names[] = {
        {"normal", Final::Normal}, {"short", Final::ShortStatus}, {"unknown-state", Final::UnknownState},
        {"damaged", Final::Damaged}, {"error", Final::Error}, {"error-ok", Final::ErrorStatusOk},
        {"silent", Final::Silent}, {"gone", Final::Gone}};
    for (const auto& [name, e] : names)
        if (std::strcmp(s, name) == 0) return e;
    Usage((std::string("--final takes normal, short, unknown-state, damaged, error, error-ok, silent or gone, not ") + s)
              .c_str());
}

// Sends a reply: after the device's delay, and at the line's speed when paced.
void SendReply(int fd, const std::vector<uint8_t>& out, const dfusim::Device& device) {
    const dfusim::DeviceConfig& cfg = device.Config();
    if (out.empty()) return;
    if (device.ReplyDelayMs()) usleep(device.ReplyDelayMs() * 1000u);
    const size_t chunk = cfg.nPaceBaud ? 64 : out.size();
    for (size_t done = 0; done < out.size();) {
        size_t n = std::min(chunk, out.size() - done);
        if (cfg.nPaceBaud) usleep(static_cast<useconds_t>(uint64_t(n) * 10 * 1000000 / cfg.nPaceBaud));
        ssize_t w = write(fd, out.data() + done, n);
        if (w < 0 && errno != EINTR && errno != EAGAIN) break;
        if (w > 0) done += static_cast<size_t>(w);
    }
}

// The options (README.md); the files to write and the link to make go to
// flash, report and link.
dfusim::DeviceConfig ParseOptions(int argc, char** argv, std::string& flash, std::string& report, std::string& link) {
    dfusim::DeviceConfig cfg;
    std::vector<std::string> memory;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage((a + " needs a value").c_str());
            return argv[++i];
        };
        if (a == "--dfuse") cfg.bDfuSe = true;
        else if (a == "--vendor") cfg.nVendor = static_cast<uint16_t>(Number(value()));
        else if (a == "--product") cfg.nProduct = static_cast<uint16_t>(Number(value()));
        else if (a == "--release") cfg.nRelease = static_cast<uint16_t>(Number(value()));
        else if (a == "--transfer-size") cfg.nTransferSize = static_cast<uint16_t>(Number(value()));
        else if (a == "--attributes") cfg.nAttributes = static_cast<uint8_t>(Number(value()));
        else if (a == "--memory") memory.push_back(value());
        else if (a == "--size") cfg.nPlainSize = static_cast<uint32_t>(Number(value()));
        else if (a == "--poll-ms") cfg.nPollMs = static_cast<uint32_t>(Number(value()));
        else if (a == "--busy") cfg.nBusyPolls = static_cast<unsigned>(Number(value()));
        else if (a == "--answer-wait-reset") cfg.bAnswerWaitReset = true;
        else if (a == "--back-in-dfu-mode") cfg.bBackInDfuMode = true;
        else if (a == "--start-state") cfg.nStartState = static_cast<uint8_t>(Number(value()));
        else if (a == "--app-mode") cfg.bAppMode = true;
        else if (a == "--app-product") cfg.nAppProduct = static_cast<uint16_t>(Number(value()));
        else if (a == "--fail-status") cfg.nFailStatus = static_cast<uint8_t>(Number(value()));
        else if (a == "--fail-at-block") cfg.nFailAtBlock = static_cast<unsigned>(Number(value()));
        else if (a == "--silent-after") cfg.nSilentAfter = static_cast<unsigned>(Number(value()));
        else if (a == "--damage-reply") cfg.nDamageReply = static_cast<unsigned>(Number(value()));
        else if (a == "--wrong-readback") cfg.bWrongReadBack = true;
        else if (a == "--refuse-upload-at") cfg.nRefuseUploadAt = static_cast<unsigned>(Number(value()));
        else if (a == "--short-upload-at") cfg.nShortUploadAt = static_cast<unsigned>(Number(value()));
        else if (a == "--fill-seed") cfg.nFillSeed = static_cast<uint32_t>(Number(value()));
        else if (a == "--plain-alternates") cfg.nPlainAlternates = static_cast<uint8_t>(Number(value()));
        else if (a == "--start-alternate") cfg.nStartAlternate = static_cast<uint8_t>(Number(value()));
        else if (a == "--final") cfg.eFinal = FinalNamed(value());
        else if (a == "--reply-delay-ms") cfg.nReplyDelayMs = static_cast<uint32_t>(Number(value()));
        else if (a == "--pace-baud") cfg.nPaceBaud = static_cast<uint32_t>(Number(value()));
        else if (a == "--gone-after") cfg.nGoneAfter = static_cast<unsigned>(Number(value()));
        else if (a == "--stop-reading-after") cfg.nStopReadingAfter = static_cast<unsigned>(Number(value()));
        else if (a == "--vendor-string-silent") cfg.bVendorStringSilent = true;
        else if (a == "--address-by-length") cfg.bAddressByLength = true;
        else if (a == "--slow-status-ms") cfg.nSlowStatusMs = static_cast<uint32_t>(Number(value()));
        else if (a == "--serial-number") cfg.strSerial = value();
        else if (a == "--fail-times") cfg.nFailTimes = static_cast<unsigned>(Number(value()));
        else if (a == "--refuse") {
            std::string v = value();
            size_t colon = v.find(':');
            cfg.strRefuse = v.substr(0, colon);
            if (colon != std::string::npos) cfg.nRefuseAt = static_cast<unsigned>(Number(v.c_str() + colon + 1));
            if (cfg.strRefuse != "SET_INTERFACE" && cfg.strRefuse != "SET_ADDRESS" && cfg.strRefuse != "ABORT")
                Usage("--refuse takes SET_INTERFACE, SET_ADDRESS or ABORT, with :N for the Nth");
        }
        else if (a == "--flash") flash = value();
        else if (a == "--report") report = value();
        else if (a == "--link") link = value();
        else Usage(("unknown option " + a).c_str());
    }
    if (!memory.empty()) cfg.alternates = memory;
    if (cfg.nTransferSize == 0) Usage("--transfer-size must not be 0");
    if (cfg.nStartState != 2 && cfg.nStartState != 5 && cfg.nStartState != 9 && cfg.nStartState != 10)
        Usage("--start-state must be 2, 5, 9 or 10");
    if (cfg.nFailStatus && !cfg.nFailAtBlock) cfg.nFailAtBlock = 1;
    return cfg;
}

}  // namespace

int main(int argc, char** argv) {
    std::string flash, report, link;
    const dfusim::DeviceConfig cfg = ParseOptions(argc, argv, flash, report, link);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("dfusim: posix_openpt");
        return 1;
    }
    const char* name = ptsname(master);
    if (!name) {
        std::perror("dfusim: ptsname");
        return 1;
    }
    std::string slavePath = name;
    // Held open for the whole run: the terminal keeps its raw settings, and
    // the master's reads do not fail while no client has the port open.
    int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios tio;
    if (slave < 0 || tcgetattr(slave, &tio) != 0) {
        std::perror("dfusim: the terminal");
        return 1;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(slave, TCSANOW, &tio);
    if (!link.empty()) {
        unlink(link.c_str());
        if (symlink(slavePath.c_str(), link.c_str()) != 0) {
            std::perror("dfusim: --link");
            return 1;
        }
    }

    struct sigaction sa = {};
    sa.sa_handler = OnStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = OnDump;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = OnReset;
    sigaction(SIGUSR2, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    quenwick::SteadyClock clock;
    dfusim::Device device(cfg, &clock);
    dfusim::LinkServer server(device);
    std::printf("%s\n", slavePath.c_str());
    std::fflush(stdout);
    Dump(device, flash, report);

    bool bManifested = false;
    bool bInAppMode = device.InAppMode(), bWaitsForReset = device.WaitsForReset();
    std::vector<uint8_t> out;
    uint8_t buffer[4096];
    while (!g_bStop) {
        // A device that stopped reading leaves the bytes in the line.
        pollfd p = {master, static_cast<short>(device.TakesBytes() ? POLLIN : 0), 0};
        int r = poll(&p, 1, 100);
        if (g_bDump) {
            g_bDump = 0;
            Dump(device, flash, report);
        }
        // Application mode: the report tells the test side at once that the
        // device was detached or entered DFU mode, so that it can swap the
        // registration as the USB stack would.
        if (g_bReset) {
            g_bReset = 0;
            device.UsbReset();
        }
        if (device.InAppMode() != bInAppMode || device.WaitsForReset() != bWaitsForReset) {
            bInAppMode = device.InAppMode();
            bWaitsForReset = device.WaitsForReset();
            Dump(device, flash, report);
        }
        if (r <= 0 || !(p.revents & POLLIN)) continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) continue;
        out.clear();
        server.Receive(buffer, static_cast<size_t>(n), out);
        // The port goes away: the terminal hangs up under the host.
        if (device.IsGone()) break;
        SendReply(master, out, device);
        // What arrived is on disk as soon as the download is complete.
        if (device.HasManifested() && !bManifested) {
            bManifested = true;
            Dump(device, flash, report);
        }
    }
    Dump(device, flash, report);
    if (!link.empty()) unlink(link.c_str());
    close(slave);
    close(master);
    return 0;
}
