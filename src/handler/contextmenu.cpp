// The context menu of a .dfu file: one plain download command, one per serial
// port and one per USB device, each with its help text and the command line
// that starts the upgrade wizard.
#include <string>

#include "base/own.h"
#include "engine/ostrel.h"
#include "handler/cmdline.h"
#include "handler/handler.h"
#include "handler/menu_kinds.h"
#include "server/guarded.h"
#include "server/module.h"

namespace {

// The wizard's path needs no escaping: argv[0] is read up to the next double
// quote, and a file path cannot hold one. Every other argument is escaped.
constexpr const wchar_t kPlainCommand[] = L"\"%s\" /download \"%s\"";
constexpr const wchar_t kNamedCommand[] = L"\"%s\" %s \"%s\" /download \"%s\" /auto";

// A name as a menu shows it: a single & would mark the next letter as the
// item's access key and vanish, a doubled one shows as itself.
CString MenuTextName(const CString& strName) {
    CString strShown;
    for (int i = 0; i < strName.GetLength(); ++i) {
        const wchar_t ch = strName.GetAt(i);
        if (ch == L'&') strShown += L'&';
        strShown += ch;
    }
    return strShown;
}

// The names of a kind's items, in the engine's order.
void ListNames(MenuNameSource source, CStringList& lstNames) {
    switch (source) {
    case MenuNameSource::SerialPorts: Ostrel::GetCOMPortNames(lstNames); break;
    case MenuNameSource::UsbDevices: Ostrel::GetUSBDeviceNames(lstNames); break;
    case MenuNameSource::None: break;
    }
}

// Puts the items into the shell's menu and records their texts, in step.
class MenuItemWriter {
public:
    MenuItemWriter(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast, CStringList& lstCommandLines,
                   CStringList& lstHelpTexts)
        : m_hMenu(hmenu),
          m_nPosition(indexMenu),
          m_nStep(indexMenu == 0xFFFFFFFF ? 0 : 1),
          m_idFirst(idCmdFirst),
          m_idNext(idCmdFirst),
          m_idLast(idCmdLast),
          m_lstCommandLines(lstCommandLines),
          m_lstHelpTexts(lstHelpTexts) {}

    // Identifiers past idCmdLast belong to other handlers: no item goes there.
    bool IsFull() const { return m_bFull; }

    void Add(const CString& strMenuText, const CString& strCommandLine, const CString& strHelpText) {
        if (m_bFull) return;
        m_lstCommandLines.AddTail(strCommandLine);
        m_lstHelpTexts.AddTail(strHelpText);
        // A failed insertion is not reported: the item stays recorded and counted.
        InsertMenuW(m_hMenu, m_nPosition, MF_BYPOSITION | MF_STRING, m_idNext, strMenuText);
        m_nPosition += m_nStep;
        if (m_idNext == m_idLast) {
            m_bFull = true;
        } else {
            ++m_idNext;
        }
    }

    UINT Count() const { return static_cast<UINT>(m_lstCommandLines.GetCount()); }

    // Takes this call's items out of the menu and both lists, so that no item
    // is left without its command line.
    void Undo() {
        for (UINT i = 0, n = Count(); i < n; ++i) DeleteMenu(m_hMenu, m_idFirst + i, MF_BYCOMMAND);
        m_lstCommandLines.RemoveAll();
        m_lstHelpTexts.RemoveAll();
    }

private:
    HMENU m_hMenu;
    UINT m_nPosition;
    UINT m_nStep;
    UINT m_idFirst;
    UINT m_idNext;
    UINT m_idLast;
    bool m_bFull = false;
    CStringList& m_lstCommandLines;
    CStringList& m_lstHelpTexts;
};

}  // namespace

CString DFUShellExt::GetWizardPath() {
    wchar_t szModule[MAX_PATH];
    if (GetModuleFileNameW(g_Module.m_hDllInstance, szModule, MAX_PATH) == 0) return CString();
    szModule[MAX_PATH - 1] = L'\0';
    CString strPath(szModule);
    int nSlash = strPath.ReverseFind(L'\\');
    strPath = strPath.Left(nSlash + 1);  // the folder with its backslash, or nothing
    strPath += L"Quenwick.exe";
    CFileStatus status;
    if (!CFile::GetStatus(strPath, status)) return CString();
    return strPath;
}

STDMETHODIMP DFUShellExt::QueryContextMenu(HMENU hmenu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                           UINT uFlags) {
    CModuleStateScope state;
    m_lstCommandLines.RemoveAll();
    m_lstHelpTexts.RemoveAll();
    if (uFlags & CMF_DEFAULTONLY) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);

    // A first identifier already past the last one leaves no room for any item.
    if (idCmdFirst > idCmdLast) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);

    MenuItemWriter writer(hmenu, indexMenu, idCmdFirst, idCmdLast, m_lstCommandLines, m_lstHelpTexts);
    return GuardedCall(L"DFUShellExt::QueryContextMenu", [&]() -> HRESULT {
        // Out of memory in the strings or lists: nothing of this call stays behind.
        ScopeExit undo([&] { writer.Undo(); });
        CString strWizard = GetWizardPath();
        if (strWizard.IsEmpty()) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);

        CString strDescription;
        if (!Ostrel::IsDFUFileValid(m_strFileName, strDescription)) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);

        CString strDisplayName = strDescription;
        if (strDisplayName.IsEmpty()) {
            // The title where the file opens; a file held open for writing elsewhere shows its full path.
            CFile file;
            if (file.Open(m_strFileName, CFile::modeRead | CFile::shareDenyWrite)) {
                strDisplayName = file.GetFileTitle();
                file.Close();
            } else {
                strDisplayName = m_strFileName;
            }
        }
        const CString strFile = EscapeQuotedArgument(m_strFileName);

        CString strMenu, strCommand, strHelp;
        for (const MenuKind& kind : kMenuKinds) {
            if (kind.source == MenuNameSource::None) {
                strMenu.Format(kind.nMenuTextId);
                strCommand.Format(kPlainCommand, strWizard.GetString(), strFile.GetString());
                strHelp.Format(kind.nHelpTextId, strDisplayName.GetString());
                writer.Add(strMenu, strCommand, strHelp);
                continue;
            }
            CStringList lstNames;
            ListNames(kind.source, lstNames);
            for (POSITION pos = lstNames.GetHeadPosition(); pos && !writer.IsFull();) {
                const CString& strName = lstNames.GetNext(pos);
                strMenu.Format(kind.nMenuTextId, MenuTextName(strName).GetString());
                strCommand.Format(kNamedCommand, strWizard.GetString(), kind.pszSwitch,
                                  EscapeQuotedArgument(strName).GetString(), strFile.GetString());
                strHelp.Format(kind.nHelpTextId, strDisplayName.GetString(), strName.GetString());
                writer.Add(strMenu, strCommand, strHelp);
            }
        }

        undo.dismiss();
        return MAKE_HRESULT(SEVERITY_SUCCESS, 0, writer.Count());
    });
}

STDMETHODIMP DFUShellExt::GetCommandString(UINT_PTR idCmd, UINT uType, UINT* /*pReserved*/, CHAR* pszName,
                                           UINT cchMax) {
    CModuleStateScope state;
    return GuardedCall(L"DFUShellExt::GetCommandString", [&]() -> HRESULT {
        // Help texts only: the handler has no verbs, in either character set.
        if (uType != GCS_HELPTEXTA && uType != GCS_HELPTEXTW) return E_INVALIDARG;
        POSITION pos = idCmd > static_cast<UINT_PTR>(INTPTR_MAX)
                           ? nullptr
                           : m_lstHelpTexts.FindIndex(static_cast<INT_PTR>(idCmd));
        if (!pos) return E_INVALIDARG;
        const CString& strHelp = m_lstHelpTexts.GetAt(pos);

        if (uType & GCS_UNICODE) {
            lstrcpynW(reinterpret_cast<LPWSTR>(pszName), strHelp, static_cast<int>(cchMax));
            return S_OK;
        }

        // Sized by the conversion itself: a character may take more than two
        // bytes (three under a UTF-8 code page). A text that cannot be
        // converted whole goes out empty, never cut.
        std::string converted;
        const int cbConverted = WideCharToMultiByte(CP_ACP, 0, strHelp, -1, nullptr, 0, nullptr, nullptr);
        if (cbConverted > 0) {
            converted.assign(static_cast<size_t>(cbConverted), '\0');
            if (WideCharToMultiByte(CP_ACP, 0, strHelp, -1, converted.data(), cbConverted, nullptr, nullptr) !=
                cbConverted)
                converted.clear();
        }
        lstrcpynA(pszName, converted.c_str(), static_cast<int>(cchMax));
        return S_OK;
    });
}
