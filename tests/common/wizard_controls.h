// Finding the wizard's controls and answering its questions from another
// process, for the window probes. The wizard's pages are child dialogs of its
// frame, so a control is looked for among all its descendants, the one shown
// first (two device pages share the numbers of their controls). Header-only,
// like wait.h.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

inline std::wstring WindowTextOf(HWND w) {
    wchar_t s[4096] = {};
    SendMessageTimeoutW(w, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(s), SMTO_BLOCK, 2000, nullptr);
    return s;
}

inline std::wstring ClassOf(HWND w) {
    wchar_t cls[64] = {};
    GetClassNameW(w, cls, 64);
    return cls;
}

// The top-level window of that class and title that the process nPid shows
// (any process's when nPid is 0): tests run side by side on one display, so
// each keeps to the windows of the program it started.
inline HWND FindWindowOf(DWORD nPid, const wchar_t* pszClass, const wchar_t* pszTitle) {
    for (HWND h = FindWindowW(pszClass, pszTitle); h; h = FindWindowExW(nullptr, h, pszClass, pszTitle)) {
        DWORD nOwner = 0;
        GetWindowThreadProcessId(h, &nOwner);
        if (!nPid || nOwner == nPid) return h;
    }
    return nullptr;
}

// Every descendant of the window, in the order of Tab (each child, then its own children).
inline void Descendants(HWND parent, std::vector<HWND>& out) {
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        out.push_back(c);
        Descendants(c, out);
    }
}

// Control nId of the wizard: the one shown, else any.
inline HWND WizardControl(HWND w, int nId) {
    std::vector<HWND> all;
    Descendants(w, all);
    HWND any = nullptr;
    for (HWND c : all) {
        if (GetDlgCtrlID(c) != nId || ClassOf(c) == L"#32770") continue;
        if (IsWindowVisible(c)) return c;
        if (!any) any = c;
    }
    return any;
}

// A page: a child dialog inside the frame.
inline bool IsPageDialog(HWND c) { return ClassOf(c) == L"#32770"; }

// A question's words: the texts of its visible labels, in order (a task
// dialog's main instruction, then its content; a message box's text).
inline std::wstring QuestionText(HWND box) {
    std::vector<HWND> all;
    Descendants(box, all);
    std::wstring s;
    for (HWND c : all) {
        if (!IsWindowVisible(c) || lstrcmpiW(ClassOf(c).c_str(), L"Static")) continue;
        std::wstring t = WindowTextOf(c);
        if (t.empty()) continue;
        s += (s.empty() ? L"" : L" ") + t;
    }
    return s.empty() ? WindowTextOf(box) : s;
}

// The button of a question with these words (the ampersand of a mnemonic
// left out), or null.
inline HWND ButtonNamed(HWND box, const std::wstring& name) {
    std::vector<HWND> all;
    Descendants(box, all);
    for (HWND c : all) {
        if (lstrcmpiW(ClassOf(c).c_str(), L"Button")) continue;
        std::wstring t;
        for (wchar_t ch : WindowTextOf(c))
            if (ch != L'&') t += ch;
        if (t == name) return c;
    }
    return nullptr;
}

// Answers a question as a mouse would: the named button clicked; a box
// without it (a message box) gets the command instead.
inline void Answer(HWND box, const std::wstring& name, int nFallbackId) {
    if (HWND b = ButtonNamed(box, name)) PostMessageW(b, BM_CLICK, 0, 0);
    else PostMessageW(box, WM_COMMAND, nFallbackId, 0);
}
