#include "engine/dfu_file.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <new>

#include "base/own.h"
#include "engine/dfu_crc32.h"

namespace dfu {
namespace {

// Read buffers outlive the call that used them. Some heaps, Wine's among
// them, map a buffer of this size afresh for every allocation and unmap it on
// release, and faulting its pages in again costs more than reading a small
// file. So up to kSpareBlocks idle buffers (512 KiB) wait for the next call;
// callers beyond that at the same moment allocate their own. A call looks
// only at the bytes that it has just read into a buffer: nothing passes from
// one call to the next.
constexpr int kSpareBlocks = 2;

struct CSpareBlocks {
    std::atomic<unsigned char*> m_apBlock[kSpareBlocks] = {};
    ~CSpareBlocks() {  // the DLL is unloading: no call is running
        for (auto& slot : m_apBlock) delete[] slot.exchange(nullptr);
    }
} g_spareBlocks;

// One read buffer of kReadBlockSize bytes, or null when memory is out.
class CReadBlock {
public:
    CReadBlock() {
        for (auto& slot : g_spareBlocks.m_apBlock)
            if ((m_p = slot.exchange(nullptr)) != nullptr) return;
        m_p = new (std::nothrow) unsigned char[kReadBlockSize];
    }
    ~CReadBlock() {
        if (!m_p) return;
        for (auto& slot : g_spareBlocks.m_apBlock) {
            unsigned char* pEmpty = nullptr;
            if (slot.compare_exchange_strong(pEmpty, m_p)) return;
        }
        delete[] m_p;
    }
    CReadBlock(const CReadBlock&) = delete;
    CReadBlock& operator=(const CReadBlock&) = delete;
    unsigned char* Get() const { return m_p; }

private:
    unsigned char* m_p = nullptr;
};

// Small files: read and parse in turn.
bool ReadInTurn(HANDLE hFile, CDfuParser& parser) {
    CReadBlock block;
    unsigned char* pBlock = block.Get();
    if (!pBlock) return false;
    for (;;) {
        DWORD nRead = 0;
        if (!ReadFile(hFile, pBlock, kReadBlockSize, &nRead, nullptr)) return false;
        if (nRead == 0) return true;
        parser.Feed(pBlock, nRead);
        if (parser.HasFailed()) return true;
    }
}

// Large files: two threads, each with a handle of its own, take turns at
// reading the next block, and each computes the CRC of the block it read
// while the other reads: the block stays in the cache of the processor that
// read it, and the reads, which share the memory bus, do not slow each other
// down. The parser takes the blocks in file order: a thread hands its block
// over once the block before it was taken; only the parser's small state
// moves between processors.
//
// Every block means hand-offs, and a sleep on a condition variable costs tens
// of microseconds under Wine, so a waiting thread spins a little before it
// sleeps (when both have a processor the other is never far behind), and a
// thread that moved on wakes the other only when that one sleeps.
class CTwoReaders {
public:
    CTwoReaders(HANDLE hFirst, HANDLE hSecond, unsigned long long nSize, CDfuParser& parser)
        : m_ahFile{hFirst, hSecond}, m_nSize(nSize), m_nBlocks((nSize + kReadBlockSize - 1) / kReadBlockSize),
          m_parser(parser) {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        m_nSpinTicks = frequency.QuadPart / 10000;  // 100 microseconds
    }

    bool HasBlocks() const { return m_aBlock[0].Get() && m_aBlock[1].Get(); }

    // false when the second thread could not be started (nothing was read).
    bool Run(bool& bReadOk) {
        UniqueHandle thread(CreateThread(nullptr, 64 * 1024, &CTwoReaders::SecondMain, this,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
        if (!thread) return false;
        Work(0);
        // The second thread uses this object and this module's code until it ends.
        WaitForSingleObject(thread.get(), INFINITE);
        bReadOk = !m_bError.load() && (m_nParsed.load() == m_nBlocks || m_parser.HasFailed());
        return true;
    }

private:
    static DWORD WINAPI SecondMain(void* pv) {
        static_cast<CTwoReaders*>(pv)->Work(1);
        return 0;
    }

    void Work(unsigned nThread) {
        try {
            HANDLE hFile = m_ahFile[nThread];
            unsigned char* pBlock = m_aBlock[nThread].Get();
            for (;;) {
                // The turn to read: the next block goes to whoever is free first.
                WaitUntil([&] { return m_bStop.load() || !m_bReading.exchange(true); });
                if (m_bStop.load()) return;
                const unsigned long long k = m_nNextRead.load();
                if (k == m_nBlocks) {
                    m_bReading.store(false);
                    WakeSleeper();
                    return;
                }
                m_nNextRead.store(k + 1);
                LARGE_INTEGER at;
                at.QuadPart = static_cast<LONGLONG>(k * kReadBlockSize);
                const DWORD nLength = static_cast<DWORD>(std::min<unsigned long long>(kReadBlockSize, m_nSize - k * kReadBlockSize));
                DWORD nRead = 0;
                const bool bRead = SetFilePointerEx(hFile, at, nullptr, FILE_BEGIN) &&
                                   ReadFile(hFile, pBlock, nLength, &nRead, nullptr) && nRead == nLength;
                m_bReading.store(false);
                WakeSleeper();
                if (!bRead) {
                    Stop(true);
                    return;
                }
                const std::uint32_t nCrc = Crc32Update(0, pBlock, nLength);

                WaitUntil([&] { return m_bStop.load() || m_nParsed.load() == k; });
                if (m_bStop.load()) return;
                m_parser.Feed(pBlock, nLength, nCrc);
                if (m_parser.HasFailed()) {  // no need to read on
                    Stop(false);
                    return;
                }
                m_nParsed.store(k + 1);
                WakeSleeper();
            }
        } catch (...) {  // out of memory in the parser
            Stop(true);
        }
    }

    void Stop(bool bError) {
        if (bError) m_bError.store(true);
        m_bStop.store(true);
        WakeSleeper();
    }

    template <class Ready>
    void WaitUntil(Ready ready) {
        LARGE_INTEGER start, now;
        QueryPerformanceCounter(&start);
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (ready()) return;
                YieldProcessor();
            }
            QueryPerformanceCounter(&now);
            if (now.QuadPart - start.QuadPart > m_nSpinTicks) break;
        }
        AcquireSRWLockExclusive(&m_lock);
        m_nSleepers.fetch_add(1);
        while (!ready()) SleepConditionVariableSRW(&m_cv, &m_lock, INFINITE, 0);
        m_nSleepers.fetch_sub(1);
        ReleaseSRWLockExclusive(&m_lock);
    }

    // After a change that a sleeper waits for: the sleeper rechecks under the
    // lock, so taking it orders the change before that check.
    void WakeSleeper() {
        if (m_nSleepers.load() == 0) return;
        AcquireSRWLockExclusive(&m_lock);
        ReleaseSRWLockExclusive(&m_lock);
        WakeAllConditionVariable(&m_cv);
    }

    HANDLE m_ahFile[2];
    const unsigned long long m_nSize, m_nBlocks;
    CDfuParser& m_parser;
    LONGLONG m_nSpinTicks = 0;
    CReadBlock m_aBlock[2];
    std::atomic<bool> m_bReading{false};             // one thread reads at a time
    std::atomic<unsigned long long> m_nNextRead{0};  // changed only by the reader
    std::atomic<unsigned long long> m_nParsed{0};    // blocks the parser has taken
    std::atomic<bool> m_bStop{false}, m_bError{false};
    std::atomic<int> m_nSleepers{0};
    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_cv = CONDITION_VARIABLE_INIT;
};

HANDLE OpenForReading(const wchar_t* pszPath) {
    // Read access only; sharing read alone denies write access to others and
    // fails when someone already holds the file open for writing.
    return CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

}  // namespace

bool ValidateDfuFile(const wchar_t* pszPath, CDfuFileInfo& info) {
    if (!pszPath || !*pszPath || std::wcslen(pszPath) >= MAX_PATH) return false;
    UniqueHandle file(OpenForReading(pszPath));
    if (!file) return false;
    // Only regular files: a pipe or a device could block a read forever.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size)) return false;

    CDfuParser parser;
    bool bReadOk = false;
    bool bDone = false;
    if (size.QuadPart >= kTwoReadersFrom) {
        // A second handle to the very same file (the path may be relative),
        // which the first keeps from being written meanwhile.
        UniqueHandle second(ReOpenFile(file.get(), GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN));
        if (second) {
            CTwoReaders readers(file.get(), second.get(), static_cast<unsigned long long>(size.QuadPart), parser);
            if (readers.HasBlocks()) bDone = readers.Run(bReadOk);
        }
    }
    if (!bDone) bReadOk = ReadInTurn(file.get(), parser);
    return bReadOk && parser.GetResult(info);
}

}  // namespace dfu
