; Installer for Pellarin.DLL, the .dfu shell extension, with the firmware
; engine and the upgrade wizard beside it.
;   makensis -DBINDIR=<folder with the built files> -DOUTFILE=<setup.exe> pellarin.nsi
;
; Install, upgrade, repair and uninstall never leave a half state:
; - The three files are one set. When any of them is in use (the shell keeps
;   the DLL loaded), the whole set is replaced at the next restart, and the
;   registration keeps naming $INSTDIR\Pellarin.DLL, which is there before
;   and after the restart; the new DLL registers itself once more after it.
; - A registration that fails puts back the files and the registration that
;   were there before.
; - The uninstaller removes the registration first; files in use go at the
;   next restart, and nothing in the registry names them meanwhile.
;
; Exit codes (also of silent runs, /S):
;   0     done
;   3010  done; files in use are replaced or removed at the next restart
;   5     the installation folder cannot be made, written to or given its
;         permissions; nothing was changed
;   145   the folder holds files of another program; nothing was changed
;   1603  Pellarin.DLL could not be registered (also: the shell's list of
;         approved extensions is missing); what was there before is back, or,
;         when a file could not be put back, each file's state is told
;   1605  uninstall: the product is not installed in this folder; nothing was changed
;   1618  another installation or uninstallation of the product is running;
;         nothing was changed
;   1, 2  cancelled by the user; stopped by the installer itself
;
; Only one installer or uninstaller runs at a time, only in a folder that is
; empty, new, or the product's own, and trusts only what an administrator
; can write: the earlier registration is read from HKLM, and a folder outside
; Program Files gets Program Files' permissions before any file lands in it.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include LogicLib.nsh
!include FileFunc.nsh

!ifndef BINDIR
  !error "BINDIR must name the folder that holds Pellarin.DLL, Ostrel.dll and Quenwick.exe"
!endif
!ifndef OUTFILE
  !define OUTFILE "PellarinSetup.exe"
!endif

; Names and version come from the DLL's version resource: PRODUCT, PUBLISHER,
; VERSION and VERSION_NUMBERS.
!tempfile VERSION_NSH
!system 'bash "${__FILEDIR__}/version_defines.sh" "${BINDIR}/Pellarin.DLL" > "${VERSION_NSH}"' = 0
!include "${VERSION_NSH}"
!delfile "${VERSION_NSH}"

; The class's identifier, from the header that the code shares.
!searchparse /file "${__FILEDIR__}/../../src/resources/guids.h" 'kClsidText[] = L"' CLSID '"'

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Pellarin"
!define RUNONCE_KEY "Software\Microsoft\Windows\CurrentVersion\RunOnce"
!define APPROVED_KEY "SOFTWARE\Microsoft\Windows\CurrentVersion\Shell Extensions\Approved"
!define HKEY_LOCAL_MACHINE_P -2147483646  ; the predefined key as a (sign-extended) handle
; One installer or uninstaller at a time, in every session.
!define MUTEX_NAME "Global\Pellarin.Setup"
; The uninstaller's name says whose it is; earlier versions wrote Uninstall.exe,
; a name other products' uninstallers have too.
!define UNINSTALLER "Uninstall Pellarin.exe"
!define EARLIER_UNINSTALLER "Uninstall.exe"
; Program Files' permissions: Administrators and SYSTEM full control, Users
; read and execute, for the folder and all below it; nothing inherited from
; the parent, and Administrators as owner (an owner may always change the
; permissions).
!define FOLDER_SDDL "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
!define SHCNE_ASSOCCHANGED 0x08000000
!define MOVEFILE_DELAY_UNTIL_REBOOT 4
!define ERROR_ACCESS_DENIED 5
!define ERROR_DIR_NOT_EMPTY 145
!define ERROR_ALREADY_EXISTS 183
!define ERROR_INSTALL_ALREADY_RUNNING 1618
!define ERROR_INSTALL_FAILURE 1603
!define ERROR_UNKNOWN_PRODUCT 1605
!define ERROR_SUCCESS_REBOOT_REQUIRED 3010

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Pellarin"
; An upgrade or repair goes where the product already is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

; In the language of the installer's own texts, NSIS's English (1033).
VIProductVersion "${VERSION_NUMBERS}"
VIFileVersion "${VERSION_NUMBERS}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
; The DLL carries no copyright text: neither does its installer.
VIAddVersionKey /LANG=1033 "LegalCopyright" ""

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Deferred     ; 1: the files are replaced at the next restart
Var CreatedDir   ; 1: this run made $INSTDIR
Var Upgrade      ; 1: the product was installed in $INSTDIR before this run
Var PriorServer  ; the DLL registered before this run, if any

; ---- helpers for both sides ----

; Calls MACRO once for each file of the set, with a short ID and the file's name.
!macro ForEachFile MACRO
  !insertmacro ${MACRO} Dll "Pellarin.DLL"
  !insertmacro ${MACRO} Engine "Ostrel.dll"
  !insertmacro ${MACRO} Wizard "Quenwick.exe"
!macroend

; Tells the shell that file associations changed, so that the menu and the
; tip appear (or go) without a new logon.
!macro NotifyShell
  System::Call 'shell32::SHChangeNotify(i ${SHCNE_ASSOCCHANGED}, i 0, p 0, p 0)'
!macroend

; Deletes a file now, or at the next restart without asking for one: for
; files whose presence does not matter (left-overs, the uninstaller itself).
!macro DeleteQuietly PATH
  ClearErrors
  Delete "${PATH}"
  ${If} ${Errors}
  ${AndIf} ${FileExists} "${PATH}"
    System::Call 'kernel32::MoveFileExW(w "${PATH}", p 0, i ${MOVEFILE_DELAY_UNTIL_REBOOT})'
  ${EndIf}
!macroend

; Removes an empty folder, now or, failing that, at the next restart without
; asking for one. A DLL that was loaded from it may keep it for a moment
; after its files are gone (Wine lets go of an unloaded image's file a little
; later), so the removal is tried for up to two seconds first.
!macro RemoveFolder DIR
  StrCpy $R9 0
  ${Do}
    ClearErrors
    RMDir "${DIR}"
    ${IfNot} ${Errors}
    ${OrIfNot} ${FileExists} "${DIR}\*.*"
      ${Break}
    ${EndIf}
    IntOp $R9 $R9 + 1
    ${If} $R9 >= 20
      System::Call 'kernel32::MoveFileExW(w "${DIR}", p 0, i ${MOVEFILE_DELAY_UNTIL_REBOOT})'
      ${Break}
    ${EndIf}
    Sleep 100
  ${Loop}
!macroend

; Quits with 1618 when another installer or uninstaller runs. The mutex's
; handle is never closed: it is held until this process ends.
!macro RunAlone
  System::Call 'kernel32::CreateMutexW(p 0, i 1, w "${MUTEX_NAME}") p .r0 ?e'
  Pop $1
  ${If} $0 = 0
  ${OrIf} $1 = ${ERROR_ALREADY_EXISTS}
    MessageBox MB_ICONSTOP|MB_OK "Another installation of ${PRODUCT} is already in progress. Wait for it to finish, then try again. Nothing was changed." /SD IDOK
    SetErrorLevel ${ERROR_INSTALL_ALREADY_RUNNING}
    Quit
  ${EndIf}
!macroend

; Folders are compared by what they are, not by how their paths are written
; (a short 8.3 name, another case, a trailing separator, a junction).
!macro FolderFunctions UN
; PATH -> its volume's serial number and file ID, or "" when it cannot be opened.
Function ${UN}FolderId
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $1 -1
  ${If} $0 != ""
    ; FILE_READ_ATTRIBUTES, all sharing, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS (for folders)
    System::Call 'kernel32::CreateFileW(w r0, i 0x80, i 7, p 0, i 3, i 0x02000000, p 0) p .r1'
  ${EndIf}
  StrCpy $0 ""
  ${If} $1 <> -1
    System::Call '*(&i52) p .r2'  ; BY_HANDLE_FILE_INFORMATION
    System::Call 'kernel32::GetFileInformationByHandle(p r1, p r2) i .r3'
    ${If} $3 <> 0
      System::Call '*$2(i, i, i, i, i, i, i, i .r3, i, i, i, i .r4, i .r0)'
      ; A file system without file IDs answers 0: that identifies nothing.
      ${If} $4 <> 0
      ${OrIf} $0 <> 0
        StrCpy $0 "$3:$4:$0"
      ${Else}
        StrCpy $0 ""
      ${EndIf}
    ${EndIf}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; PATH -> the full path without a trailing separator (a root keeps its own).
Function ${UN}FullPath
  Exch $0
  Push $1
  Push $2
  System::Call 'kernel32::GetFullPathNameW(w r0, i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r2'
  ${If} $2 > 0
  ${AndIf} $2 < ${NSIS_MAX_STRLEN}
    StrCpy $0 $1
  ${EndIf}
  ${Do}
    StrLen $2 $0
    StrCpy $1 $0 1 -1
    ${If} $2 <= 3
    ${OrIf} $1 != "\"
      ${Break}
    ${EndIf}
    StrCpy $0 $0 -1
  ${Loop}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; FIRST SECOND -> 1 when both name the same folder, else 0. When neither has
; an identity (not there, or a file system without file IDs), their full
; paths are compared without regard to case.
Function ${UN}SameFolder
  Exch $1
  Exch
  Exch $0
  Push $2
  Push $3
  Push $0
  Call ${UN}FolderId
  Pop $2
  Push $1
  Call ${UN}FolderId
  Pop $3
  ${If} $2 != ""
  ${OrIf} $3 != ""
    StrCpy $0 0
    StrCmpS $2 $3 0 +2
      StrCpy $0 1
  ${Else}
    Push $0
    Call ${UN}FullPath
    Pop $2
    Push $1
    Call ${UN}FullPath
    Pop $3
    StrCpy $0 0
    ${If} $2 == $3  ; without regard to case
      StrCpy $0 1
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Exch
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro FolderFunctions ""
!insertmacro FolderFunctions "un."

; ---- install ----

; PATH -> the full path as the file system spells it (long names in their
; own case), without a trailing separator; a part not there yet as given.
Function CanonicalFolder
  Exch $0
  Push $1  ; the part that may be there
  Push $2  ; the part after it
  Push $3
  Push $4
  Push $5
  Push $0
  Call FullPath
  Pop $0
  StrCpy $1 $0
  StrCpy $2 ""
  ${Do}
    System::Call 'kernel32::CreateFileW(w r1, i 0x80, i 7, p 0, i 3, i 0x02000000, p 0) p .r4'
    ${If} $4 <> -1
      System::Call 'kernel32::GetFinalPathNameByHandleW(p r4, w .r3, i ${NSIS_MAX_STRLEN}, i 0) i .r5'
      System::Call 'kernel32::CloseHandle(p r4)'
      ${If} $5 > 0
      ${AndIf} $5 < ${NSIS_MAX_STRLEN}
        ; \\?\C:\... or \\?\UNC\server\share\...
        StrCpy $4 $3 8
        ${If} $4 == "\\?\UNC\"
          StrCpy $3 $3 "" 8
          StrCpy $3 "\\$3"
        ${Else}
          StrCpy $4 $3 4
          ${If} $4 == "\\?\"
            StrCpy $3 $3 "" 4
          ${EndIf}
        ${EndIf}
        StrCpy $4 $3 1 -1
        ${If} $4 == "\"
        ${AndIf} $2 != ""
          StrCpy $3 $3 -1
        ${EndIf}
        StrCpy $0 "$3$2"
      ${EndIf}
      ${Break}
    ${EndIf}
    StrLen $4 $1
    ${If} $4 <= 3
      ${Break}
    ${EndIf}
    ${GetParent} $1 $3
    ${If} $3 == ""
      ${Break}
    ${EndIf}
    StrLen $4 $3
    StrCpy $4 $1 "" $4
    StrCpy $2 "$4$2"
    StrCpy $1 $3
    StrLen $4 $1
    ${If} $4 = 2  ; a drive, C:, is opened as its root
      StrCpy $1 "$1\"
    ${EndIf}
  ${Loop}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; -> 1 when $INSTDIR lies below Program Files (and so has its permissions), else 0.
Function InsideProgramFiles
  Push $0
  Push $1
  Push $2
  Push $3
  Push $PROGRAMFILES64
  Call FolderId
  Pop $1
  StrCpy $0 0
  StrCpy $2 $INSTDIR
  ${Do}
    ${GetParent} $2 $2
    StrLen $3 $2
    ${If} $3 = 0
      ${Break}
    ${ElseIf} $3 = 2
      StrCpy $2 "$2\"
    ${EndIf}
    Push $2
    Call FolderId
    Pop $3
    ${If} $3 != ""
    ${AndIf} $3 == $1
      StrCpy $0 1
      ${Break}
    ${EndIf}
    StrLen $3 $2
    ${If} $3 <= 3
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

!macro MatchOurName ID FILE
  ${If} $1 == "${FILE}"
  ${OrIf} $1 == "${FILE}.new"
  ${OrIf} $1 == "${FILE}.old"
    StrCpy $2 1
  ${EndIf}
!macroend

; -> the name of the first thing in $INSTDIR that is not ours, or "".
Function ForeignFile
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $3 ""
  FindFirst $0 $1 "$INSTDIR\*"
  ${DoWhile} $1 != ""
    StrCpy $2 0
    ${If} $1 == "."
    ${OrIf} $1 == ".."
    ${OrIf} $1 == "${UNINSTALLER}"
    ${OrIf} $1 == "${UNINSTALLER}.new"
    ${OrIf} $1 == "Quenwick.log"
    ${OrIf} $1 == "Pellarin.write-test"
      StrCpy $2 1
    ${EndIf}
    !insertmacro ForEachFile MatchOurName
    ${If} $2 == 0
      StrCpy $3 $1
      ${Break}
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
  StrCpy $0 $3
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Makes $INSTDIR with Program Files' permissions, or gives them to the folder
; that is there. -> 1 when done, else 0.
Function SecureFolder
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $0 0
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${FOLDER_SDDL}", i 1, *p .r1, p 0) i .r2'
  ${If} $2 <> 0
    ${If} ${FileExists} "$INSTDIR\*.*"
      ; OWNER_ | DACL_ | PROTECTED_DACL_SECURITY_INFORMATION
      System::Call 'advapi32::SetFileSecurityW(w "$INSTDIR", i 0x80000005, p r1) i .r2'
    ${Else}
      ${GetParent} "$INSTDIR" $3
      CreateDirectory "$3"
      ; SECURITY_ATTRIBUTES: the folder has its permissions from its first moment.
      System::Call '*(&i24) p .r3'
      System::Call '*$3(i 24, i 0, p r1, i 0)'
      System::Call 'kernel32::CreateDirectoryW(w "$INSTDIR", p r3) i .r2'
      System::Free $3
    ${EndIf}
    ; The descriptor was allocated by the system for this call alone.
    System::Call 'kernel32::LocalFree(p r1)'
    ${If} $2 <> 0
      StrCpy $0 1
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Sets $Deferred when an existing file of the set cannot be opened for
; writing and deleting by this process alone: another process has it.
!macro CheckInUse ID FILE
  ${If} ${FileExists} "$INSTDIR\${FILE}"
    ; GENERIC_WRITE | DELETE, no sharing, OPEN_EXISTING
    System::Call 'kernel32::CreateFileW(w "$INSTDIR\${FILE}", i 0x40010000, i 0, p 0, i 3, i 0, p 0) p .r0'
    ${If} $0 = -1
      DetailPrint "${FILE} is in use: the files will be replaced when Windows restarts."
      StrCpy $Deferred 1
    ${Else}
      System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
  ${EndIf}
!macroend

!macro StageFile ID FILE
  ${If} $0 == ""
    Delete "$INSTDIR\${FILE}.new"
    ClearErrors
    File "/oname=$INSTDIR\${FILE}.new" "${BINDIR}/${FILE}"
    ${If} ${Errors}
    ${OrIfNot} ${FileExists} "$INSTDIR\${FILE}.new"
      StrCpy $0 "${FILE}"
    ${EndIf}
  ${EndIf}
!macroend

!macro DropStagedFile ID FILE
  Delete "$INSTDIR\${FILE}.new"
!macroend

; What PlaceFile did to each file, so that UnplaceFile undoes exactly that.
!macro DeclarePlacement ID FILE
  Var Aside${ID}   ; 1: the old file is FILE.old
  Var Placed${ID}  ; 1: the new file has the name FILE
!macroend
!insertmacro ForEachFile DeclarePlacement

; The old file goes aside (kept until the registration has succeeded) and
; the new one takes its place. $1 counts the failures.
!macro PlaceFile ID FILE
  StrCpy $Aside${ID} 0
  StrCpy $Placed${ID} 0
  ClearErrors
  Delete "$INSTDIR\${FILE}.old"
  ${If} ${FileExists} "$INSTDIR\${FILE}"
  ${AndIfNot} ${Errors}
    Rename "$INSTDIR\${FILE}" "$INSTDIR\${FILE}.old"
    ${IfNot} ${Errors}
      StrCpy $Aside${ID} 1
    ${EndIf}
  ${EndIf}
  ${IfNot} ${Errors}
    Rename "$INSTDIR\${FILE}.new" "$INSTDIR\${FILE}"
    ${IfNot} ${Errors}
      StrCpy $Placed${ID} 1
    ${EndIf}
  ${EndIf}
  ${If} ${Errors}
    IntOp $1 $1 + 1
  ${EndIf}
!macroend

; Puts back what PlaceFile moved: the new file goes, the old one returns.
; What could not be put back is added to $PutBackFailures, one line a file.
!macro UnplaceFile ID FILE
  ${If} $Placed${ID} == 1
    ClearErrors
    Delete "$INSTDIR\${FILE}"
    ${IfNot} ${Errors}
      StrCpy $Placed${ID} 0
    ${EndIf}
  ${EndIf}
  ${If} $Aside${ID} == 1
  ${AndIf} $Placed${ID} == 0
    ClearErrors
    Rename "$INSTDIR\${FILE}.old" "$INSTDIR\${FILE}"
    ${IfNot} ${Errors}
      StrCpy $Aside${ID} 0
    ${EndIf}
  ${EndIf}
  ${If} $Placed${ID} == 1
    ${If} $Aside${ID} == 1
      StrCpy $PutBackFailures "$PutBackFailures$\r$\n${FILE}: the new version is in place; the earlier one is ${FILE}.old."
    ${Else}
      StrCpy $PutBackFailures "$PutBackFailures$\r$\n${FILE}: the new version is in place; there was none before."
    ${EndIf}
  ${ElseIf} $Aside${ID} == 1
    StrCpy $PutBackFailures "$PutBackFailures$\r$\n${FILE}: missing; the earlier one is ${FILE}.old."
  ${EndIf}
!macroend

!macro DropOldFile ID FILE
  !insertmacro DeleteQuietly "$INSTDIR\${FILE}.old"
!macroend

; The new file takes the old one's place at the next restart.
!macro DeferFile ID FILE
  Rename /REBOOTOK "$INSTDIR\${FILE}.new" "$INSTDIR\${FILE}"
!macroend

; The files of an installation in another folder, which this one replaces.
!macro RemoveEarlierFile ID FILE
  Delete "$2\${FILE}.new"
  !insertmacro DeleteQuietly "$2\${FILE}.old"
  Delete /REBOOTOK "$2\${FILE}"
!macroend

!macro Fail CODE TEXT
  DetailPrint "${TEXT}"
  MessageBox MB_ICONSTOP|MB_OK "${TEXT}" /SD IDOK
  SetErrorLevel ${CODE}
  ${If} $CreatedDir == 1
    SetOutPath "$TEMP"  ; a process's current folder cannot be removed
    !insertmacro RemoveFolder "$INSTDIR"
  ${EndIf}
  Abort
!macroend

; After UnplaceFile: a set that is not wholly back is told file by file.
!macro FailUnlessPutBack TEXT
  ${If} $PutBackFailures != ""
    !insertmacro NotifyShell
    !insertmacro Fail ${ERROR_INSTALL_FAILURE} "${TEXT} The files in $INSTDIR could not all be put back as they were:$PutBackFailures$\r$\nThe other files are as they were before."
  ${EndIf}
!macroend

Var EarlierUninstaller  ; the uninstaller that the uninstall entry names, if any
Var PutBackFailures     ; what UnplaceFile could not put back

Function .onInit
  !insertmacro RunAlone
  ; The registry as a 64-bit program sees it, whatever runs this installer.
  SetRegView 64
  StrCpy $Deferred 0
  StrCpy $CreatedDir 0
  StrCpy $Upgrade 0
  StrCpy $PutBackFailures ""
FunctionEnd

Section "Install" SecInstall
  ; What cannot work is found before anything changes.
  ; (RegOpenKeyExW on HKEY_LOCAL_MACHINE for KEY_READ: the list may be empty, but it must be there.)
  System::Call 'advapi32::RegOpenKeyExW(p ${HKEY_LOCAL_MACHINE_P}, w "${APPROVED_KEY}", i 0, i 0x20019, *p .r1) i .r0'
  ${If} $0 = 0
    System::Call 'advapi32::RegCloseKey(p r1)'
  ${Else}
    !insertmacro Fail ${ERROR_INSTALL_FAILURE} "Pellarin.DLL cannot be registered: the shell's list of approved extensions (HKEY_LOCAL_MACHINE\${APPROVED_KEY}) is missing. Nothing was changed."
  ${EndIf}

  ; One spelling of the folder for the registration, the uninstall entry and
  ; all that follows, however it was given.
  Push $INSTDIR
  Call CanonicalFolder
  Pop $INSTDIR

  ; The installation that this one upgrades or replaces, as the uninstall
  ; entry (which only administrators can write) records it.
  ReadRegStr $2 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $3 HKLM "${UNINSTALL_KEY}" "UninstallString"
  StrCpy $EarlierUninstaller ""
  ${If} $2 != ""
    Push $2
    Push $INSTDIR
    Call SameFolder
    Pop $Upgrade
    ${If} $3 == '"$2\${UNINSTALLER}"'
      StrCpy $EarlierUninstaller "$2\${UNINSTALLER}"
    ${ElseIf} $3 == '"$2\${EARLIER_UNINSTALLER}"'
      StrCpy $EarlierUninstaller "$2\${EARLIER_UNINSTALLER}"
    ${EndIf}
  ${EndIf}

  ; Another program's folder is not ours to write in: its files could be
  ; overwritten now and removed by our uninstall later.
  ${If} $Upgrade == 0
  ${AndIf} ${FileExists} "$INSTDIR\*.*"
    Call ForeignFile
    Pop $0
    ${If} $0 != ""
      !insertmacro Fail ${ERROR_DIR_NOT_EMPTY} "The folder $INSTDIR holds files of another program ($0). Choose an empty folder or the folder of ${PRODUCT}. Nothing was changed."
    ${EndIf}
  ${EndIf}

  ; Outside Program Files a folder inherits its parent's permissions, which
  ; may let every user replace the DLL that every user's shell loads.
  Call InsideProgramFiles
  Pop $0
  ${If} $0 == 0
    ${IfNot} ${FileExists} "$INSTDIR\*.*"
      StrCpy $CreatedDir 1
    ${EndIf}
    Call SecureFolder
    Pop $0
    ${If} $0 == 0
      ${If} ${FileExists} "$INSTDIR\*.*"
        StrCpy $CreatedDir 0
      ${EndIf}
      !insertmacro Fail ${ERROR_ACCESS_DENIED} "The permissions of the folder $INSTDIR cannot be set. Choose another folder, or ask an administrator. Nothing was changed."
    ${EndIf}
  ${ElseIfNot} ${FileExists} "$INSTDIR\*.*"
    ClearErrors
    CreateDirectory "$INSTDIR"
    ${If} ${Errors}
      !insertmacro Fail ${ERROR_ACCESS_DENIED} "The folder $INSTDIR cannot be created. Nothing was changed."
    ${EndIf}
    StrCpy $CreatedDir 1
  ${EndIf}
  ClearErrors
  FileOpen $0 "$INSTDIR\Pellarin.write-test" w
  ${If} ${Errors}
    !insertmacro Fail ${ERROR_ACCESS_DENIED} "The folder $INSTDIR cannot be written to. Choose another folder, or ask an administrator. Nothing was changed."
  ${EndIf}
  FileClose $0
  Delete "$INSTDIR\Pellarin.write-test"
  SetOutPath "$INSTDIR"

  ; The new files arrive beside the old ones first.
  SetOverwrite on
  StrCpy $0 ""
  !insertmacro ForEachFile StageFile
  ${If} $0 != ""
    !insertmacro ForEachFile DropStagedFile
    !insertmacro Fail ${ERROR_ACCESS_DENIED} "$0 cannot be written to $INSTDIR. Nothing was changed."
  ${EndIf}

  !insertmacro ForEachFile CheckInUse
  ; Files here that no installation owns may be waiting to be deleted at the
  ; next restart (an uninstall while they were in use): new files put there
  ; now would go with them, so they too take their place at the restart.
  ${If} $Upgrade == 0
  ${AndIf} ${FileExists} "$INSTDIR\Pellarin.DLL"
    DetailPrint "Files of an earlier installation are still in $INSTDIR: the files will be replaced when Windows restarts."
    StrCpy $Deferred 1
  ${EndIf}

  ${If} $Deferred == 0
    StrCpy $1 0
    !insertmacro ForEachFile PlaceFile
    ${If} $1 != 0
      ; Something took a file meanwhile: back to the old set, replaced at the restart.
      !insertmacro ForEachFile UnplaceFile
      !insertmacro FailUnlessPutBack "A file of ${PRODUCT} was taken by another program while it was being replaced."
      StrCpy $Deferred 1
    ${EndIf}
  ${EndIf}

  ; A registration that fails leaves the registry as it found it, but for
  ; the approval value (written first) and, when the type library failed,
  ; the class's entries: a DLL registered before registers itself again, and
  ; without one, the failed registration is taken off. The DLL registered
  ; before is read where only administrators write (HKEY_CLASSES_ROOT would
  ; prefer the user's own classes): this process loads and runs it.
  ReadRegStr $PriorServer HKLM "Software\Classes\CLSID\${CLSID}\InprocServer32" ""
  ${If} $Deferred == 0
    DeleteRegValue HKLM "${RUNONCE_KEY}" "Pellarin"
    ClearErrors
    RegDLL "$INSTDIR\Pellarin.DLL"
    ${If} ${Errors}
      ${If} $PriorServer == ""
        UnRegDLL "$INSTDIR\Pellarin.DLL"
      ${EndIf}
      !insertmacro ForEachFile UnplaceFile
      ${If} $PriorServer != ""
      ${AndIf} ${FileExists} "$PriorServer"
        RegDLL "$PriorServer"
      ${EndIf}
      !insertmacro FailUnlessPutBack "Pellarin.DLL could not be registered."
      !insertmacro NotifyShell
      !insertmacro Fail ${ERROR_INSTALL_FAILURE} "Pellarin.DLL could not be registered. What was installed before is back in place."
    ${EndIf}
    !insertmacro ForEachFile DropOldFile
  ${Else}
    ; The DLL in place now registers itself, so that the registration names
    ; the file that is there now and after the restart; the new DLL does it
    ; once more after the restart.
    ClearErrors
    RegDLL "$INSTDIR\Pellarin.DLL"
    ${If} ${Errors}
      ${If} $PriorServer == ""
        UnRegDLL "$INSTDIR\Pellarin.DLL"
      ${ElseIf} ${FileExists} "$PriorServer"
        RegDLL "$PriorServer"
      ${EndIf}
      !insertmacro ForEachFile DropStagedFile
      !insertmacro NotifyShell
      !insertmacro Fail ${ERROR_INSTALL_FAILURE} "Pellarin.DLL could not be registered. The files in $INSTDIR were not changed."
    ${EndIf}
    !insertmacro ForEachFile DeferFile
    SetRebootFlag true
    WriteRegStr HKLM "${RUNONCE_KEY}" "Pellarin" '"$SYSDIR\regsvr32.exe" /s "$INSTDIR\Pellarin.DLL"'
  ${EndIf}
  !insertmacro NotifyShell

  ; This installation replaces one in another folder: its files go (those in
  ; use at the restart), and its uninstaller with them; nothing else there.
  ${If} $2 != ""
  ${AndIf} $Upgrade == 0
    DetailPrint "Removing the earlier installation in $2."
    !insertmacro ForEachFile RemoveEarlierFile
    !insertmacro DeleteQuietly "$2\Quenwick.log"
    ${If} $EarlierUninstaller != ""
      Delete "$EarlierUninstaller.new"
      !insertmacro DeleteQuietly "$EarlierUninstaller"
    ${EndIf}
    ClearErrors
    RMDir "$2"
    ${If} ${Errors}
    ${AndIf} ${FileExists} "$2\*.*"
      System::Call 'kernel32::MoveFileExW(w "$2", p 0, i ${MOVEFILE_DELAY_UNTIL_REBOOT})'
    ${EndIf}
  ${ElseIf} $EarlierUninstaller == "$INSTDIR\${EARLIER_UNINSTALLER}"
    ; An upgrade of a version whose uninstaller had the old name.
    Delete "$EarlierUninstaller.new"
    !insertmacro DeleteQuietly "$EarlierUninstaller"
  ${EndIf}

  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ${If} $Deferred == 1
    ; An uninstaller that ran in place may be waiting to be deleted at the
    ; restart too: this one takes its place after that.
    WriteUninstaller "$INSTDIR\${UNINSTALLER}.new"
    Rename /REBOOTOK "$INSTDIR\${UNINSTALLER}.new" "$INSTDIR\${UNINSTALLER}"
  ${EndIf}
  ; The wizard alone, for a file not at hand in a folder: it asks for one.
  SetShellVarContext all
  CreateShortCut "$SMPROGRAMS\Marivex Device Firmware Upgrade Wizard.lnk" "$INSTDIR\Quenwick.exe"
  SetShellVarContext current
  SectionGetSize ${SecInstall} $0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${UNINSTALLER},0"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function .onInstSuccess
  ${If} ${RebootFlag}
    SetErrorLevel ${ERROR_SUCCESS_REBOOT_REQUIRED}
    MessageBox MB_YESNO|MB_ICONINFORMATION "Some files of ${PRODUCT} are in use. They will be replaced when Windows restarts.$\r$\n$\r$\nRestart now?" /SD IDNO IDNO +2
      Reboot
  ${EndIf}
FunctionEnd

; ---- uninstall ----

Function un.onInit
  !insertmacro RunAlone
  SetRegView 64
  ; Only the installation that the uninstall entry names is taken off: an
  ; uninstaller run twice, or one left from an earlier place, changes nothing.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  StrCpy $1 0
  ${If} $0 != ""
    Push $0
    Push $INSTDIR
    Call un.SameFolder
    Pop $1
  ${EndIf}
  ${If} $1 != 1
    MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} is not installed in $INSTDIR. Nothing was changed." /SD IDOK
    SetErrorLevel ${ERROR_UNKNOWN_PRODUCT}
    Quit
  ${EndIf}
  ; The folder as the installer wrote it, however this run was given it.
  StrCpy $INSTDIR $0
FunctionEnd

!macro RemoveFile ID FILE
  ; Staged files of an upgrade that waits for a restart go now, so that it
  ; cannot bring the set back.
  Delete "$INSTDIR\${FILE}.new"
  !insertmacro DeleteQuietly "$INSTDIR\${FILE}.old"
  ClearErrors
  Delete /REBOOTOK "$INSTDIR\${FILE}"
  ${If} ${RebootFlag}
  ${AndIf} ${FileExists} "$INSTDIR\${FILE}"
    DetailPrint "${FILE} is in use: it will be removed when Windows restarts."
  ${EndIf}
!macroend

Section "Uninstall"
  ; The registration goes first, so that nothing names the files while they
  ; wait for a restart; so does a registration waiting for one.
  DeleteRegValue HKLM "${RUNONCE_KEY}" "Pellarin"
  ${If} ${FileExists} "$INSTDIR\Pellarin.DLL"
    UnRegDLL "$INSTDIR\Pellarin.DLL"
  ${EndIf}
  !insertmacro NotifyShell
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Marivex Device Firmware Upgrade Wizard.lnk"
  SetShellVarContext current

  !insertmacro ForEachFile RemoveFile
  Delete "$INSTDIR\${UNINSTALLER}.new"
  !insertmacro DeleteQuietly "$INSTDIR\Quenwick.log"
  ; Run in place (_?=), the uninstaller may not be able to delete itself at once.
  !insertmacro DeleteQuietly "$INSTDIR\${UNINSTALLER}"
  ; A folder that still holds files waiting for the restart goes after them.
  ${If} ${FileExists} "$INSTDIR\*.*"
    SetOutPath "$TEMP"
    ClearErrors
    RMDir "$INSTDIR"
    ${If} ${Errors}
      System::Call 'kernel32::MoveFileExW(w "$INSTDIR", p 0, i ${MOVEFILE_DELAY_UNTIL_REBOOT})'
    ${EndIf}
  ${EndIf}
SectionEnd

Function un.onUninstSuccess
  ${If} ${RebootFlag}
    SetErrorLevel ${ERROR_SUCCESS_REBOOT_REQUIRED}
    MessageBox MB_YESNO|MB_ICONINFORMATION "Some files of ${PRODUCT} are in use. They will be removed when Windows restarts.$\r$\n$\r$\nRestart now?" /SD IDNO IDNO +2
      Reboot
  ${EndIf}
FunctionEnd
