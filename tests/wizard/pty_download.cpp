// pty_download: the DFU host, built natively, downloading over a terminal
// (the simulated device's pseudo-terminal) through the serial link, for the
// dfusim test. Usage: pty_download TERMINAL plain|dfuse FIRMWARE_OUT
// Writes the firmware it downloads (plain: the image; DfuSe: the elements'
// data one after the other) to FIRMWARE_OUT, prints the result's sentence
// and exits with the result's code.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "wizard/core/dfu_host.h"
#include "wizard/core/serial_link.h"
#include "wizard/core/steady_clock.h"

using namespace quenwick;

namespace {

class Terminal : public link::IByteChannel {
public:
    explicit Terminal(int fd) : m_fd(fd) {}
    TransferStatus Write(const uint8_t* p, size_t n, uint32_t nTimeoutMs) override {
        // Each pass waits up to nTimeoutMs for room, so the timeout applies to every wait and not
        // to the whole write. A partial write advances p and shrinks n until all bytes are gone. A
        // timed-out wait gives NotTaken; a poll error or a write of zero or fewer bytes gives
        // Gone.
        while (n) {
            pollfd q = {m_fd, POLLOUT, 0};
            int k = poll(&q, 1, static_cast<int>(nTimeoutMs));
            if (k < 0) return TransferStatus::Gone;
            if (k == 0) return TransferStatus::NotTaken;
            ssize_t w = write(m_fd, p, n);
            if (w <= 0) return TransferStatus::Gone;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return TransferStatus::Ok;
    }
    // A timeout is not a failure: it returns true with nRead left at 0. Only poll or read errors
    // return false. One call reads at most n bytes, taking whatever is already waiting.
    bool Read(uint8_t* p, size_t n, size_t& nRead, uint32_t nTimeoutMs) override {
        nRead = 0;
        pollfd q = {m_fd, POLLIN, 0};
        int k = poll(&q, 1, static_cast<int>(nTimeoutMs));
        if (k < 0) return false;
        if (k == 0) return true;
        ssize_t r = read(m_fd, p, n);
        if (r < 0) return false;
        nRead = static_cast<size_t>(r);
        return true;
    }
    // Drops bytes the terminal has received but nobody has read yet.
    void DiscardInput() override { tcflush(m_fd, TCIFLUSH); }

private:
    int m_fd;
};

// A fixed seed gives the same bytes on every run.
std::vector<uint8_t> Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: pty_download TERMINAL plain|dfuse FIRMWARE_OUT\n");
        return 1;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY);
    termios tio;
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    // Raw mode keeps the terminal from translating or acting on bytes. SLIP frames carry arbitrary
    // values such as 0xC0 and 0xDB, so they must pass through unchanged.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);

    FirmwareImage image;
    std::vector<uint8_t> expected;
    if (std::strcmp(argv[2], "dfuse") == 0) {
        image.bDfuSe = true;
        ImageTarget t;
        // Two elements at different addresses; expected holds their data back to back, 90,000
        // bytes in all.
        t.elements = {{0x08000000, Random(20000, 1)}, {0x08010000, Random(70000, 2)}};
        for (const ImageElement& e : t.elements) expected.insert(expected.end(), e.data.begin(), e.data.end());
        image.targets.push_back(t);
    } else {
        image.plain = expected = Random(100000, 3);
    }
    FILE* f = std::fopen(argv[3], "wb");
    // A file that cannot be written ends the run with code 1, the same code as a usage error.
    if (!f || std::fwrite(expected.data(), 1, expected.size(), f) != expected.size() || std::fclose(f) != 0) return 1;

    SteadyClock clock;
    Terminal terminal(fd);
    link::LinkTransfer transfer(terminal, clock);
    IHostEvents events;
    HostResult r = Download(transfer, clock, image, events);
    std::printf("%s\n", r.strMessage.c_str());
    close(fd);
    // The exit code is the outcome's enum value.
    return static_cast<int>(r.eOutcome);
}
