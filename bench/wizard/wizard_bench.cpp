// wizard_bench.exe: the DFU host against the simulated device in the same
// process, through the real serial-link codec. Prints the bytes on the line
// per firmware byte (read-back apart) and the protocol's own cost per MiB,
// as a ratio to bare link round trips of the same sizes in the same run.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench.h"
#include "link_server.h"
#include "wizard/core/dfu_host.h"
#include "wizard/core/serial_link.h"

using namespace quenwick;

namespace {

std::vector<uint8_t> Random(size_t n) {
    std::mt19937 rng(12345);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Counts the line's bytes up to the read-back.
struct Split : IHostEvents {
    dfusim::LoopbackChannel* pChannel = nullptr;
    uint64_t nDownload = 0;
    bool bSplit = false;
    void OnProgress(const Progress& p) override {
        if (p.eStage == Stage::ReadingBack && !bSplit) {
            bSplit = true;
            nDownload = pChannel->BytesToDevice() + pChannel->BytesToHost();
        }
    }
};

struct Line {
    uint64_t nDownload, nReadBack;
    double seconds;
    Outcome eOutcome;
};

Line Run(const FirmwareImage& image, const dfusim::DeviceConfig& cfg) {
    dfusim::FakeClock clock;
    dfusim::Device device(cfg, &clock);
    dfusim::LinkServer server(device);
    dfusim::LoopbackChannel channel(server, device, clock);
    link::LinkTransfer transfer(channel, clock);
    Split events;
    events.pChannel = &channel;
    double t0 = bench::Now();
    HostResult r = Download(transfer, clock, image, events);
    double t1 = bench::Now();
    uint64_t total = channel.BytesToDevice() + channel.BytesToHost();
    uint64_t down = events.bSplit ? events.nDownload : total;
    return {down, total - down, t1 - t0, r.eOutcome};
}

// The same traffic without DFU: per block a DNLOAD and a GETSTATUS (or, for
// the read-back, an UPLOAD), encoded, decoded by the device's side, answered
// and decoded again.
double BareRoundTrips(size_t nBytes, uint16_t ts) {
    std::vector<uint8_t> data = Random(ts);
    std::vector<uint8_t> status = {0, 0, 0, 0, 5, 0};
    std::vector<uint8_t> in(ts);
    size_t sink = 0;
    auto roundTrip = [&](const SetupPacket& s, const uint8_t* pOut, const uint8_t* pReply, size_t nReply) {
        std::vector<uint8_t> frame = link::EncodeRequest(s, pOut);
        link::SlipDecoder d;
        SetupPacket got;
        std::vector<uint8_t> body;
        for (uint8_t b : frame)
            if (d.Push(b)) link::DecodeRequest(d.Frame(), got, body);
        std::vector<uint8_t> reply = link::EncodeReply(false, pReply, nReply);
        link::SlipDecoder h;
        size_t n = 0;
        for (uint8_t b : reply)
            if (h.Push(b)) link::DecodeReply(h.Frame(), s, in.data(), n);
        sink += n + body.size();
    };
    double t0 = bench::Now();
    for (size_t off = 0; off < nBytes; off += ts) {
        uint16_t block = static_cast<uint16_t>(off / ts);
        roundTrip({0x21, 1, block, 0, ts}, data.data(), nullptr, 0);
        roundTrip({0xA1, 3, 0, 0, 6}, nullptr, status.data(), 6);
    }
    for (size_t off = 0; off < nBytes; off += ts)
        roundTrip({0xA1, 2, static_cast<uint16_t>(off / ts), 0, ts}, nullptr, data.data(), ts);
    double t1 = bench::Now();
    if (sink == 1) std::puts("");
    return t1 - t0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int rounds = argc > 1 ? _wtoi(argv[1]) : 5;
    if (rounds < 1) rounds = 1;

    // Bytes on the line: 256 KiB of random firmware, wTransferSize 1024, a
    // device never busy; plain DFU and DfuSe.
    const size_t n = 256 * 1024;
    FirmwareImage plain;
    plain.plain = Random(n);
    dfusim::DeviceConfig plainCfg;
    Line p = Run(plain, plainCfg);

    FirmwareImage dfuse;
    dfuse.bDfuSe = true;
    dfuse.targets.push_back({0, "Application", {{0x08000000, Random(n)}}});
    dfusim::DeviceConfig dfuseCfg;
    dfuseCfg.bDfuSe = true;
    Line d = Run(dfuse, dfuseCfg);
    // An element that ends in a short block, on a device that places blocks
    // by the request's own wLength: the short end goes after its own pointer.
    FirmwareImage odd;
    odd.bDfuSe = true;
    odd.targets.push_back({0, "Application", {{0x08000000, Random(n + 544)}}});
    dfusim::DeviceConfig oddCfg = dfuseCfg;
    oddCfg.bAddressByLength = true;
    Line o = Run(odd, oddCfg);
    if (p.eOutcome != Outcome::Done || d.eOutcome != Outcome::Done || o.eOutcome != Outcome::Done) {
        std::fprintf(stderr, "wizard bench: a download failed (%d, %d, %d)\n", int(p.eOutcome), int(d.eOutcome),
                     int(o.eOutcome));
        return 1;
    }
    std::printf("Serial link, 256 KiB random firmware, wTransferSize 1024, never busy (goal: <= 1.06)\n");
    std::printf("  plain DFU  %.4f bytes on the line per firmware byte; read-back %.4f apart\n",
                double(p.nDownload) / n, double(p.nReadBack) / n);
    std::printf("  DfuSe      %.4f bytes on the line per firmware byte; read-back %.4f apart\n",
                double(d.nDownload) / n, double(d.nReadBack) / n);
    std::printf("  DfuSe, 256 KiB + 544 bytes, blocks placed by wLength  %.4f; read-back %.4f apart\n",
                double(o.nDownload) / (n + 544), double(o.nReadBack) / (n + 544));

    // The protocol's own cost: a 4 MiB plain download with read-back, against
    // bare link round trips for the same blocks (download and read-back).
    const size_t big = 4 * 1024 * 1024;
    FirmwareImage large;
    large.plain = Random(big);
    dfusim::DeviceConfig largeCfg;
    largeCfg.nPlainSize = big;
    std::vector<double> whole, bare;
    for (int i = 0; i < rounds; ++i) {
        Line l = Run(large, largeCfg);
        if (l.eOutcome != Outcome::Done) return 1;
        whole.push_back(l.seconds);
        bare.push_back(BareRoundTrips(big, 1024));
    }
    double mib = double(big) / (1024 * 1024);
    double w = bench::Median(whole), b = bench::Median(bare);
    std::printf("In-process host against the simulated device, 4 MiB plain with read-back (median of %d)\n", rounds);
    std::printf("  download   %.1f ms per MiB\n", 1000 * w / mib);
    std::printf("  bare link  %.1f ms per MiB (the same round trips, codec only)\n", 1000 * b / mib);
    std::printf("  ratio      %.2f x the bare round trips\n", w / b);
    return 0;
}
