; Installer for Pellarin.DLL, the .dfu shell extension, with the firmware
; engine and the upgrade wizard beside it.
;   makensis -DBINDIR=<folder with the built files> -DOUTFILE=<setup.exe> pellarin.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef BINDIR
  !error "BINDIR must name the folder that holds Pellarin.DLL, Ostrel.dll and Quenwick.exe"
!endif
!ifndef OUTFILE
  !define OUTFILE "PellarinSetup.exe"
!endif

!define PRODUCT "Marivex Device Firmware Upgrade Shell Extension"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Pellarin"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Pellarin"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetRegView 64
  SetOutPath "$INSTDIR"
  File "${BINDIR}/Pellarin.DLL"
  File "${BINDIR}/Ostrel.dll"
  File "${BINDIR}/Quenwick.exe"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ClearErrors
  RegDLL "$INSTDIR\Pellarin.DLL"
  IfErrors 0 registered
    MessageBox MB_ICONSTOP|MB_OK "Pellarin.DLL could not be registered." /SD IDOK
    SetErrorLevel 2
    Abort
  registered:

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "1.23"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetRegView 64
  ; Unregistering reports no failure; a DLL that is gone already is passed over.
  IfFileExists "$INSTDIR\Pellarin.DLL" 0 +2
    UnRegDLL "$INSTDIR\Pellarin.DLL"
  Delete "$INSTDIR\Pellarin.DLL"
  Delete "$INSTDIR\Ostrel.dll"
  Delete "$INSTDIR\Quenwick.exe"
  Delete "$INSTDIR\Quenwick.log"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
