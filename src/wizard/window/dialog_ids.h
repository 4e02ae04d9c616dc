// The numbers of the wizard's dialogs and controls, shared by Quenwick.rc and
// the code. The controls keep the numbers they always had: what drives the
// window from outside (the tests, the pictures) finds them by these.
#pragma once

// The frame (heading, line, Back/Next/Cancel) and one dialog per page inside it.
#define IDD_FRAME 100
#define IDD_PAGE_FILE 101
#define IDD_PAGE_LIST 102    // the device page, a port or device chosen from a list
#define IDD_PAGE_DEVICE 103  // the device page, the port or device named on the command line
#define IDD_PAGE_JOB 104
#define IDD_PAGE_RESULT 105

#define IDC_STATUS 103
#define IDC_CLOSE 105
#define IDC_BACK 106
#define IDC_NEXT 107
#define IDC_HEADING 110
#define IDC_FILE_PATH 111
#define IDC_BROWSE 112
#define IDC_FILE_INFO 113
#define IDC_LIST_LABEL 114
#define IDC_TARGET_LIST 115
#define IDC_REFRESH 116
#define IDC_TARGET_INFO 117
#define IDC_PROGRESS 118
#define IDC_WHERE 119
#define IDC_TIME_LEFT 120
#define IDC_ADVICE 121
#define IDC_MEMORY_LABEL 122
#define IDC_MEMORY 123
#define IDC_KEEP 124
#define IDC_COPY 125
#define IDC_NOBACKUP 126
#define IDC_PUTBACK 127
#define IDC_COMPARE 128
#define IDC_SAVE 129
#define IDC_PAGE_AREA 130  // where the pages go in the frame
#define IDC_LINE 0xFFFF
