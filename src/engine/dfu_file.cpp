#include "engine/dfu_file.h"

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
// parses, so that the CRC costs little beyond the reading itself. The slow
// ways of a wait (events, semaphores) would cost more than they save here;
// slim locks and condition variables do not.
class CReadAhead {
public:
    static constexpr int kSlots = 3;

    explicit CReadAhead(HANDLE hFile) : m_hFile(hFile) {}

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
        bReadOk = Consume(parser);
        AcquireSRWLockExclusive(&m_lock);
        m_bStop = true;
        ReleaseSRWLockExclusive(&m_lock);
        WakeAllConditionVariable(&m_cv);
        // The reader touches this object and this module's code until it ends.
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
        return true;
    }

private:
    static DWORD WINAPI ReaderMain(void* pv) {
        static_cast<CReadAhead*>(pv)->Produce();
        return 0;
    }

    void Produce() {
        for (;;) {
            AcquireSRWLockExclusive(&m_lock);
            while (!m_bStop && m_nFilled - m_nConsumed == kSlots) SleepConditionVariableSRW(&m_cv, &m_lock, INFINITE, 0);
            bool bStop = m_bStop;
            int nSlot = static_cast<int>(m_nFilled % kSlots);
            ReleaseSRWLockExclusive(&m_lock);
            if (bStop) return;

            DWORD nRead = 0;
            BOOL bOk = ReadFile(m_hFile, m_apBlock[nSlot].get(), kReadBlockSize, &nRead, nullptr);

            AcquireSRWLockExclusive(&m_lock);
            if (!bOk)
                m_bError = true;
            else if (nRead == 0)
                m_bEnd = true;
            else {
                m_anLength[nSlot] = nRead;
                ++m_nFilled;
            }
            ReleaseSRWLockExclusive(&m_lock);
            WakeAllConditionVariable(&m_cv);
            if (!bOk || nRead == 0) return;
        }
    }

    bool Consume(CDfuParser& parser) {
        for (;;) {
            AcquireSRWLockExclusive(&m_lock);
            while (m_nConsumed == m_nFilled && !m_bEnd && !m_bError) SleepConditionVariableSRW(&m_cv, &m_lock, INFINITE, 0);
            if (m_bError) {
                ReleaseSRWLockExclusive(&m_lock);
                return false;
            }
            if (m_nConsumed == m_nFilled) {  // the end, all parsed
                ReleaseSRWLockExclusive(&m_lock);
                return true;
            }
            int nSlot = static_cast<int>(m_nConsumed % kSlots);
            DWORD nLength = m_anLength[nSlot];
            ReleaseSRWLockExclusive(&m_lock);

            parser.Feed(m_apBlock[nSlot].get(), nLength);

            AcquireSRWLockExclusive(&m_lock);
            ++m_nConsumed;
            ReleaseSRWLockExclusive(&m_lock);
            WakeAllConditionVariable(&m_cv);
            if (parser.HasFailed()) return true;
        }
    }

    HANDLE m_hFile;
    std::unique_ptr<unsigned char[]> m_apBlock[kSlots];
    DWORD m_anLength[kSlots] = {};
    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_cv = CONDITION_VARIABLE_INIT;
    unsigned long long m_nFilled = 0, m_nConsumed = 0;
    bool m_bEnd = false, m_bError = false, m_bStop = false;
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
    if (size.QuadPart > 2LL * kReadBlockSize) {
        CReadAhead reader(file.Get());
        if (reader.Allocate()) bDone = reader.Run(parser, bReadOk);
    }
    if (!bDone) bReadOk = ReadInTurn(file.Get(), parser);
    return bReadOk && parser.GetResult(info);
}

}  // namespace dfu
