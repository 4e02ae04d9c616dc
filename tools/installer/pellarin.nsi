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
;   5     the installation folder cannot be written; nothing was changed
;   1603  Pellarin.DLL could not be registered (also: the shell's list of
;         approved extensions is missing); what was there before is back
;   1605  uninstall: the product is not installed in this folder; nothing was changed
;   1, 2  cancelled by the user; stopped by the installer itself
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include LogicLib.nsh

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
!define SHCNE_ASSOCCHANGED 0x08000000
!define MOVEFILE_DELAY_UNTIL_REBOOT 4
!define ERROR_ACCESS_DENIED 5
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

; ---- install ----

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
  Var Aside${ID}   ; 1: the old file was moved to FILE.old
  Var Placed${ID}  ; 1: the new file took the name FILE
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
!macro UnplaceFile ID FILE
  ${If} $Placed${ID} == 1
    Delete "$INSTDIR\${FILE}"
    StrCpy $Placed${ID} 0
  ${EndIf}
  ${If} $Aside${ID} == 1
    Rename "$INSTDIR\${FILE}.old" "$INSTDIR\${FILE}"
    StrCpy $Aside${ID} 0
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

Function .onInit
  StrCpy $Deferred 0
  StrCpy $CreatedDir 0
  StrCpy $Upgrade 0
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

  ${IfNot} ${FileExists} "$INSTDIR\*.*"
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

  ReadRegStr $2 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $2 == $INSTDIR
    StrCpy $Upgrade 1
  ${EndIf}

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
      StrCpy $Deferred 1
    ${EndIf}
  ${EndIf}

  ; A registration that fails leaves the registry as it found it, but for
  ; the approval value (written first) and, when the type library failed,
  ; the class's entries: a DLL registered before registers itself again, and
  ; without one, the failed registration is taken off.
  ReadRegStr $PriorServer HKCR "CLSID\${CLSID}\InprocServer32" ""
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
  ; use at the restart), and its uninstaller with them.
  ${If} $2 != ""
  ${AndIf} $2 != $INSTDIR
    DetailPrint "Removing the earlier installation in $2."
    !insertmacro ForEachFile RemoveEarlierFile
    !insertmacro DeleteQuietly "$2\Quenwick.log"
    !insertmacro DeleteQuietly "$2\Uninstall.exe"
    ClearErrors
    RMDir "$2"
    ${If} ${Errors}
    ${AndIf} ${FileExists} "$2\*.*"
      System::Call 'kernel32::MoveFileExW(w "$2", p 0, i ${MOVEFILE_DELAY_UNTIL_REBOOT})'
    ${EndIf}
  ${EndIf}

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ${If} $Deferred == 1
    ; An uninstaller that ran in place may be waiting to be deleted at the
    ; restart too: this one takes its place after that.
    WriteUninstaller "$INSTDIR\Uninstall.exe.new"
    Rename /REBOOTOK "$INSTDIR\Uninstall.exe.new" "$INSTDIR\Uninstall.exe"
  ${EndIf}
  ; The wizard alone, for a file not at hand in a folder: it asks for one.
  SetShellVarContext all
  CreateShortCut "$SMPROGRAMS\Marivex Device Firmware Upgrade Wizard.lnk" "$INSTDIR\Quenwick.exe"
  SetShellVarContext current
  SectionGetSize ${SecInstall} $0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Uninstall.exe,0"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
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
  ; Only the installation that the uninstall entry names is taken off: an
  ; uninstaller run twice, or one left from an earlier place, changes nothing.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != $INSTDIR
    MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} is not installed in $INSTDIR. Nothing was changed." /SD IDOK
    SetErrorLevel ${ERROR_UNKNOWN_PRODUCT}
    Quit
  ${EndIf}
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
  Delete "$INSTDIR\Uninstall.exe.new"
  !insertmacro DeleteQuietly "$INSTDIR\Quenwick.log"
  ; Run in place (_?=), the uninstaller may not be able to delete itself at once.
  !insertmacro DeleteQuietly "$INSTDIR\Uninstall.exe"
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
