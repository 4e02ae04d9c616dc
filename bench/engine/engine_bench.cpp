// Validation of a 64 MiB DFU file by Ostrel.dll against one plain read of the
// same file (ReadFile, the engine's block size), measured in the same run in
// alternating rounds: first with the processors the process was given, then
// with the process pinned to one of them.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench.h"
#include "engine/core/dfu_crc32.h"
#include "engine/dfu_file.h"
#include "engine/ostrel.h"

namespace {

using bench::Median;
using bench::PlainRead;

double NowMs() { return bench::Now() * 1000.0; }

int CountProcessors(DWORD_PTR mask) {
    int n = 0;
    for (; mask; mask &= mask - 1) ++n;
    return n;
}

// One figure: the median over the rounds of validation time over the plain
// read just before it (pairs, so that a change in the machine's load between
// rounds cancels out). False if the file does not read or validate.
bool Measure(const std::wstring& path, int rounds, const char* label, double goal) {
    std::vector<unsigned char> block(dfu::kReadBlockSize);
    const CString strPath(path.c_str());
    CString desc;
    // Warm: the file in the cache, the code paged in.
    bool ok = PlainRead(path.c_str(), block) && Ostrel::IsDFUFileValid(strPath, desc) && desc == L"Bench";
    std::vector<double> reads, checks, ratios;
    for (int round = 0; round < rounds && ok; ++round) {
        const double t0 = NowMs();
        ok = PlainRead(path.c_str(), block);
        const double t1 = NowMs();
        ok = ok && Ostrel::IsDFUFileValid(strPath, desc) && desc == L"Bench";
        const double t2 = NowMs();
        reads.push_back(t1 - t0);
        checks.push_back(t2 - t1);
        ratios.push_back((t2 - t1) / (t1 - t0));
    }
    if (!ok) {
        std::fprintf(stderr, "engine_bench: the bench file did not read or validate\n");
        return false;
    }
    std::printf("engine: validate 64 MiB, %s: %.2f x one plain read (goal %.2f)   [validate %.2f ms, read %.2f ms, "
                "medians of %d runs]\n",
                label, Median(ratios), goal, Median(checks), Median(reads), rounds);
    return true;
}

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

int main(int argc, char** argv) {
    const size_t kSize = 64u << 20;
    const int rounds = std::max(9, argc > 1 ? std::atoi(argv[1]) : 15);
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    const std::wstring path = std::wstring(tmp) + L"ostrel-bench-" + std::to_wstring(GetCurrentProcessId()) + L".dfu";
    {
        std::vector<unsigned char> file = MakeFile(kSize);
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        const bool written =
            h != INVALID_HANDLE_VALUE && WriteFile(h, file.data(), static_cast<DWORD>(file.size()), &n, nullptr);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (!written) {
            std::fprintf(stderr, "engine_bench: cannot write the test file\n");
            return 1;
        }
    }

    std::printf("engine: blocks of %u KiB, CRC by %s\n", static_cast<unsigned>(dfu::kReadBlockSize / 1024),
                dfu::CrcPathName(dfu::BestCrcPath()));
    DWORD_PTR processMask = 0, systemMask = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask);
    bool ok = true;
    if (CountProcessors(processMask) >= 2)
        ok = Measure(path, rounds, "two cores", 1.15);
    else
        std::printf("engine: validate 64 MiB, two cores: not measured, the process has one processor\n");

    // Pinned to the lowest processor it was given; checked, since a figure
    // from an unpinned process would pass for a pinned one.
    const DWORD_PTR one = processMask & (~processMask + 1);
    DWORD_PTR pinned = 0;
    if (ok && SetProcessAffinityMask(GetCurrentProcess(), one) &&
        GetProcessAffinityMask(GetCurrentProcess(), &pinned, &systemMask) && pinned == one) {
        ok = Measure(path, rounds, "one core", 1.35);
        SetProcessAffinityMask(GetCurrentProcess(), processMask);
    } else if (ok) {
        std::fprintf(stderr, "engine_bench: cannot pin the process to one processor\n");
        ok = false;
    }
    DeleteFileW(path.c_str());
    return ok ? 0 : 1;
}
