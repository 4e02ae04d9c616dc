#include "engine/dfu_file.h"

#include <atomic>
#include <cwchar>
#include <memory>
#include <new>

namespace dfu {
namespace {

class CFileHandle {
public:
    explicit CFileHandle(HANDLE h) : m_h(h) {}
    ~CFileHandle() {
        if (m_h != INVALID_HANDLE_VALUE && m_h != nullptr) CloseHandle(m_h);
    }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    HANDLE Get() const { return m_h; }

private:
    HANDLE m_h;
};

std::unique_ptr<unsigned char[]> NewBlock() { return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kReadBlockSize]); }

// Small files: read and parse in turn.
bool ReadInTurn(HANDLE hFile, CDfuParser& parser) {
    std::unique_ptr<unsigned char[]> pBlock = NewBlock();
    if (!pBlock) return false;
    for (;;) {
        DWORD nRead = 0;
        if (!ReadFile(hFile, pBlock.get(), kReadBlockSize, &nRead, nullptr)) return false;
        if (nRead == 0) return true;
        parser.Feed(pBlock.get(), nRead);
        if (parser.HasFailed()) return true;
    }
}

// Large files: a reader thread fills a ring of blocks while the calling thread
// parses, so that the CRC costs little beyond the reading itself. Each side
// publishes its progress in a counter of its own. A hand-off happens every
// block and a sleep on a condition variable costs tens of microseconds under
// Wine, so a waiting side spins a little before it sleeps, and a side that
// moved on wakes the other only when that one sleeps.
class CReadAhead {
public:
    static constexpr unsigned kSlots = 4;

    explicit CReadAhead(HANDLE hFile) : m_hFile(hFile) {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        m_nSpinTicks = frequency.QuadPart / 10000;  // 100 microseconds
    }

    bool Allocate() {
        for (auto& p : m_apBlock)
            if (!(p = NewBlock())) return false;
        return true;
    }

    // false when the reader could not be started (the caller reads in turn).
    bool Run(CDfuParser& parser, bool& bReadOk) {
        HANDLE hThread = CreateThread(nullptr, 64 * 1024, &CReadAhead::ReaderMain, this,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!hThread) return false;
        try {
            bReadOk = Consume(parser);
        } catch (...) {  // out of memory in the parser: the reader must still be stopped
            bReadOk = false;
        }
        m_bStop.store(true);
        WakeSleeper();
        // The reader touches this object and this module's code until it ends.
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
        return true;
    }

private:
    enum : unsigned { kMore = 0, kEnd = 1, kError = 2 };

    static DWORD WINAPI ReaderMain(void* pv) {
        static_cast<CReadAhead*>(pv)->Produce();
        return 0;
    }

    // Spins for up to about a block's worth of work (when both sides have a
    // processor the other is never far behind), then sleeps (when they share
    // one, spinning longer would only take time from the other).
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

    // After a change of a counter or flag: the sleeper, if any, rechecks
    // under the lock, so taking it orders the change before that check.
    void WakeSleeper() {
        if (m_nSleepers.load() == 0) return;
        AcquireSRWLockExclusive(&m_lock);
        ReleaseSRWLockExclusive(&m_lock);
        WakeAllConditionVariable(&m_cv);
    }

    void Produce() {
        for (;;) {
            const unsigned long long nFilled = m_nFilled.load(std::memory_order_relaxed);
            WaitUntil([&] { return m_bStop.load() || nFilled - m_nConsumed.load() < kSlots; });
            if (m_bStop.load()) return;
            const unsigned nSlot = static_cast<unsigned>(nFilled % kSlots);
            DWORD nRead = 0;
            if (!ReadFile(m_hFile, m_apBlock[nSlot].get(), kReadBlockSize, &nRead, nullptr)) {
                m_nState.store(kError);
            } else if (nRead == 0) {
                m_nState.store(kEnd);
            } else {
                m_anLength[nSlot] = nRead;
                m_nFilled.store(nFilled + 1);
            }
            WakeSleeper();
            if (m_nState.load() != kMore) return;
        }
    }

    bool Consume(CDfuParser& parser) {
        for (unsigned long long nConsumed = 0;; ++nConsumed) {
            WaitUntil([&] { return m_nFilled.load() != nConsumed || m_nState.load() != kMore; });
            if (m_nFilled.load() == nConsumed) return m_nState.load() == kEnd;  // all parsed, or an error
            const unsigned nSlot = static_cast<unsigned>(nConsumed % kSlots);
            parser.Feed(m_apBlock[nSlot].get(), m_anLength[nSlot]);
            m_nConsumed.store(nConsumed + 1);
            WakeSleeper();
            if (parser.HasFailed()) return true;
        }
    }

    HANDLE m_hFile;
    LONGLONG m_nSpinTicks = 0;
    std::unique_ptr<unsigned char[]> m_apBlock[kSlots];
    DWORD m_anLength[kSlots] = {};
    std::atomic<unsigned long long> m_nFilled{0}, m_nConsumed{0};
    std::atomic<unsigned> m_nState{kMore};
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nSleepers{0};
    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_cv = CONDITION_VARIABLE_INIT;
};

}  // namespace

bool ValidateDfuFile(const wchar_t* pszPath, CDfuFileInfo& info) {
    if (!pszPath || !*pszPath || std::wcslen(pszPath) >= MAX_PATH) return false;
    // Read access only; sharing read alone denies write access to others and
    // fails when someone already holds the file open for writing.
    CFileHandle file(CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (file.Get() == INVALID_HANDLE_VALUE) return false;
    // Only regular files: a pipe or a device could block a read forever.
    if (GetFileType(file.Get()) != FILE_TYPE_DISK) return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.Get(), &size)) return false;

    CDfuParser parser;
    bool bReadOk = false;
    bool bDone = false;
    if (size.QuadPart >= kReadAheadFrom) {
        CReadAhead reader(file.Get());
        if (reader.Allocate()) bDone = reader.Run(parser, bReadOk);
    }
    if (!bDone) bReadOk = ReadInTurn(file.Get(), parser);
    return bReadOk && parser.GetResult(info);
}

}  // namespace dfu
