// The identifiers of Pellarin.DLL's resources, shared by Pellarin.rc and the
// code. Plain #defines: the resource compiler reads this file too.
#pragma once

#define IDS_PROJNAME 100

// The info tip.
#define IDS_TIP_KIND 116
#define IDS_TIP_KIND_MARIVEX 117
#define IDS_TIP_FILE_BLOCK 118
#define IDS_TIP_VENDOR 119
#define IDS_TIP_PRODUCT 120
#define IDS_TIP_RELEASE 121
#define IDS_TIP_DESCRIPTION 122
#define IDS_TIP_DATE_FORMAT 132

// The context menu's items and their help texts.
#define IDS_MENU_PLAIN 148
#define IDS_MENU_SERIAL 149
#define IDS_MENU_USB 150
#define IDS_HELP_PLAIN 166
#define IDS_HELP_SERIAL 167
#define IDS_HELP_USB 168

// The message shown when the wizard cannot be started.
#define IDS_FAILURE_TITLE 184
#define IDS_FAILURE_TEXT 185
#define IDS_FAILURE_UNKNOWN 186

// The class's registry script (REGISTRY resource) and the type library (TYPELIB).
#define IDR_DFUSHELLEXT 102
#define IDR_TYPELIB 1
#define IDR_VERSION 1
