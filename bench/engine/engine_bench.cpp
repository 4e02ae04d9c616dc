// Validation of a 64 MiB DFU file by Ostrel.dll against one plain read of the
// same file (ReadFile, the engine's block size), measured in the same run.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "engine/dfu_crc32.h"
#include "engine/dfu_file.h"
#include "engine/ostrel.h"

namespace {

using bench::Median;
using bench::PlainRead;

double NowMs() { return bench::Now() * 1000.0; }

void Put(std::vector<unsigned char>& b, size_t at, unsigned v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A DfuSe file: prefix, one named target of one element, suffix.
std::vector<unsigned char> MakeFile(size_t size) {
    std::vector<unsigned char> b(size);
    unsigned x = 2463534242u;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<unsigned char>(x);
    }
    const size_t image = size - 16, target = 11, element = target + 274;
    std::copy_n("DfuSe\x01", 6, b.begin());
    Put(b, 6, static_cast<unsigned>(image), 4);
    b[10] = 1;
    std::copy_n("Target", 6, b.begin() + target);
    b[target + 6] = 0;
    Put(b, target + 7, 1, 4);
    std::fill_n(b.begin() + target + 11, 255, 0);
    std::copy_n("Bench", 5, b.begin() + target + 11);
    Put(b, target + 266, static_cast<unsigned>(image - element), 4);
    Put(b, target + 270, 1, 4);
    Put(b, element, 0x08000000, 4);
    Put(b, element + 4, static_cast<unsigned>(image - element - 8), 4);
    const unsigned char suffix[12] = {0x00, 0x02, 0x11, 0xDF, 0x83, 0x04, 0x1A, 0x01, 0x55, 0x46, 0x44, 16};
    std::copy_n(suffix, 12, b.begin() + image);
    Put(b, size - 4, dfu::Crc32Update(dfu::kCrcInitial, b.data(), size - 4), 4);
    return b;
}

}  // namespace

int main() {
    const size_t kSize = 64u << 20;
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    const std::wstring path = std::wstring(tmp) + L"ostrel-bench-" + std::to_wstring(GetCurrentProcessId()) + L".dfu";
    {
        std::vector<unsigned char> file = MakeFile(kSize);
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        if (h == INVALID_HANDLE_VALUE || !WriteFile(h, file.data(), static_cast<DWORD>(file.size()), &n, nullptr)) {
            std::fprintf(stderr, "engine_bench: cannot write the test file\n");
            return 1;
        }
        CloseHandle(h);
    }

    std::vector<unsigned char> block(dfu::kReadBlockSize);
    const CString strPath(path.c_str());
    bool ok = PlainRead(path.c_str(), block);  // warm the cache for both
    std::vector<double> reads, checks;
    for (int round = 0; round < 9 && ok; ++round) {
        double t0 = NowMs();
        ok = PlainRead(path.c_str(), block);
        double t1 = NowMs();
        CString desc;
        ok = ok && Ostrel::IsDFUFileValid(strPath, desc) && desc == L"Bench";
        double t2 = NowMs();
        reads.push_back(t1 - t0);
        checks.push_back(t2 - t1);
    }
    DeleteFileW(path.c_str());
    if (!ok) {
        std::fprintf(stderr, "engine_bench: the bench file did not read or validate\n");
        return 1;
    }

    const double read = Median(reads), check = Median(checks);
    const double mib = static_cast<double>(kSize) / (1 << 20);
    std::printf("engine: 64 MiB DFU file, blocks of %u KiB, median of %zu runs\n", static_cast<unsigned>(dfu::kReadBlockSize / 1024),
                reads.size());
    std::printf("  plain ReadFile      %8.2f ms  %7.0f MiB/s\n", read, mib / read * 1000);
    std::printf("  IsDFUFileValid      %8.2f ms  %7.0f MiB/s\n", check, mib / check * 1000);
    std::printf("  ratio validate/read %8.2f     (goal: 1.3 or less; best runs %.2f)\n", check / read,
                *std::min_element(checks.begin(), checks.end()) / *std::min_element(reads.begin(), reads.end()));
    return 0;
}
