// The small class library that the handler and the engine share: UTF-16
// strings formatted from string resources, string lists, files opened with
// share modes, times in local time, the per-thread module state and the
// application object driven from DllMain.
//
// It is a static library linked into each module that uses it. Objects cross
// the Pellarin/Ostrel boundary; both modules are built by the same compiler and
// allocate from the same C runtime DLL, so either side may free the other's
// strings.
#pragma once

#include <windows.h>
// windows.h may bring commdlg.h, which maps the name to GetFileTitleW; CFile
// keeps its own member of that name.
#undef GetFileTitle

#include <string>

#include "base/own.h"

class CString {
public:
    CString() = default;
    CString(const wchar_t* psz) : m_str(psz ? psz : L"") {}
    CString(const wchar_t* pch, int nLength) : m_str(pch, pch + nLength) {}
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    CString& operator=(const wchar_t* psz) { m_str = psz ? psz : L""; return *this; }

    CString& operator+=(const CString& s) { m_str += s.m_str; return *this; }
    CString& operator+=(const wchar_t* psz) { if (psz) m_str += psz; return *this; }
    CString& operator+=(wchar_t ch) { m_str += ch; return *this; }

    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    const wchar_t* GetString() const { return m_str.c_str(); }
    operator const wchar_t*() const { return m_str.c_str(); }
    wchar_t GetAt(int i) const { return m_str[static_cast<size_t>(i)]; }

    int Find(wchar_t ch, int nStart = 0) const;
    int Find(const wchar_t* psz, int nStart = 0) const;
    int ReverseFind(wchar_t ch) const;
    CString Left(int nCount) const;
    CString Mid(int nFirst) const;
    CString Mid(int nFirst, int nCount) const;

    // Loads string nID from the current module state's resource module.
    BOOL LoadString(UINT nID);
    // printf-style formatting. Supported: %% %s (UTF-16) %c %d %i %u %x %X with
    // flags - 0 + space #, width and precision (or *), and the size prefixes
    // h l ll I64. Arguments of %li are 32-bit (long), of %lli and %I64d 64-bit.
    void Format(const wchar_t* pszFormat, ...);
    void Format(UINT nFormatID, ...);

    const std::wstring& str() const { return m_str; }

    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    friend bool operator==(const CString& a, const wchar_t* b) { return a.m_str == (b ? b : L""); }
    friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
    friend bool operator!=(const CString& a, const wchar_t* b) { return !(a == b); }

private:
    std::wstring m_str;
};

// A position in a CStringList: the node itself, opaque to callers.
typedef struct __POSITION* POSITION;

class CStringList {
public:
    // The block size is a hint for batch allocation; nodes are allocated one by one.
    explicit CStringList(INT_PTR nBlockSize = 10);
    ~CStringList();
    CStringList(const CStringList&) = delete;
    CStringList& operator=(const CStringList&) = delete;

    INT_PTR GetCount() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }

    POSITION AddTail(const CString& s);
    void RemoveAll();

    POSITION GetHeadPosition() const;
    CString& GetNext(POSITION& pos);
    const CString& GetNext(POSITION& pos) const;
    CString& GetAt(POSITION pos);
    const CString& GetAt(POSITION pos) const;
    CString& GetHead();
    // Zero-based index from the head; null when the index is out of range.
    POSITION FindIndex(INT_PTR nIndex) const;

private:
    struct Node;
    Node* m_pHead = nullptr;
    Node* m_pTail = nullptr;
    INT_PTR m_nCount = 0;
};

class CTime {
public:
    CTime() = default;
    explicit CTime(__time64_t t) : m_time(t) {}
    explicit CTime(const FILETIME& ft);
    __time64_t GetTime() const { return m_time; }
    // Formats in local time with the runtime's wcsftime.
    CString Format(const wchar_t* pszFormat) const;
    CString Format(UINT nFormatID) const;

private:
    __time64_t m_time = 0;
};

struct CFileStatus {
    CTime m_mtime;
    // 64-bit so that files of 2 GiB and more report their true size.
    LONGLONG m_size = 0;
};

class CFileException;

class CFile {
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000,
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
    };

    CFile() = default;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Opens an existing file. Folders do not open.
    BOOL Open(const wchar_t* pszFileName, UINT nOpenFlags, CFileException* pError = nullptr);
    void Close();
    BOOL GetStatus(CFileStatus& rStatus) const;
    static BOOL GetStatus(const wchar_t* pszFileName, CFileStatus& rStatus);
    // The open file's name as the shell shows it to the user (its display
    // name: without the folder, and without the extension where the user
    // hides extensions); empty when no file is open.
    CString GetFileTitle() const;
    // The open file's handle, still the CFile's own (null when none is open):
    // for a call that reads the same open file.
    HANDLE GetHandle() const { return m_hFile.get(); }

private:
    UniqueHandle m_hFile;
    CString m_strFileName;  // as given to Open
    CString m_strFullPath;  // the same made absolute; empty if too long
};

// Per-module state: where resources come from and the library's own object count.
struct AFX_MODULE_STATE {
    HINSTANCE m_hCurrentInstanceHandle;
    HINSTANCE m_hCurrentResourceHandle;
    LONG m_nObjectCount;
};

// This module's own state (one per module that links the library).
AFX_MODULE_STATE* AfxGetStaticModuleState();
// The calling thread's current state: the one a guard made current, else the
// process's default state, whose resources are the executable's.
AFX_MODULE_STATE* AfxGetModuleState();
AFX_MODULE_STATE* AfxSetModuleState(AFX_MODULE_STATE* pNewState);
HINSTANCE AfxGetResourceHandle();

// Makes a module state current for the calling thread for the guard's scope.
class AFX_MAINTAIN_STATE2 {
public:
    explicit AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* pNewState);
    ~AFX_MAINTAIN_STATE2();
    AFX_MAINTAIN_STATE2(const AFX_MAINTAIN_STATE2&) = delete;
    AFX_MAINTAIN_STATE2& operator=(const AFX_MAINTAIN_STATE2&) = delete;

private:
    AFX_MODULE_STATE* m_pPrevModuleState;
};

// What every entry point of a DLL takes first: the DLL's own module state for
// the scope, so that string resources come from the DLL, not from the caller.
class CModuleStateScope {
public:
    CModuleStateScope() : m_state(AfxGetStaticModuleState()) {}

private:
    AFX_MAINTAIN_STATE2 m_state;
};

// Objects of the class library that keep the module from unloading.
void AfxOleLockApp();
void AfxOleUnlockApp();
// S_OK when the class library holds no objects of its own, else S_FALSE.
HRESULT AfxDllCanUnloadNow();

class CWinApp {
public:
    explicit CWinApp(const wchar_t* pszAppName = nullptr);
    virtual ~CWinApp();
    virtual BOOL InitInstance();
    virtual int ExitInstance();

    HINSTANCE m_hInstance = nullptr;
    const wchar_t* m_pszAppName = nullptr;
};

// The class library's DLL entry work, called from the module's DllMain: makes
// the module's state current, drives InitInstance on attach (ExitInstance at
// once when it fails, and the load fails) and ExitInstance on detach.
BOOL AfxDllMain(HINSTANCE hInstance, DWORD dwReason);
