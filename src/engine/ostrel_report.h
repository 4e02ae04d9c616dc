/* Ostrel.dll's report of a file: everything the engine knows about it, as a
 * plain C interface (no C++ type, no allocator of the caller's runtime crosses
 * it), so that any program can use it through LoadLibrary and GetProcAddress.
 *
 *     OstrelFileReport report = {0};
 *     report.cbSize = sizeof report;
 *     if (OstrelReadFileReport(L"C:\\fw\\app.dfu", &report) == OSTREL_REPORT_FILLED) {
 *         if (report.nVerdict == OSTREL_VERDICT_VALID) ... else ... report.nReason ...
 *         OstrelFreeFileReport(&report);
 *     }
 *
 * The verdict is the one IsDFUFileValid gives for the same bytes: both run the
 * same file reading and the same parser.
 *
 * A caller that holds the file open already (to read its date and size from
 * the same open file, say) hands the engine its handle instead:
 *
 *     OstrelReadOpenFileReport(hFile, OSTREL_READ_VERDICT_ONLY, &report);
 *
 * Growing: the caller stamps cbSize with the size of the structure it knows.
 * A later engine writes only the versions that fit whole in cbSize; an older engine
 * writes the fields it knows and says how many bytes in cbFilled. New fields
 * are only ever appended. A cbSize below OSTREL_FILE_REPORT_V1_SIZE is
 * refused and nothing is written. */
#ifndef OSTREL_REPORT_H
#define OSTREL_REPORT_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(OSTREL_BUILDING)
#define OSTREL_C_API __declspec(dllexport)
#else
#define OSTREL_C_API __declspec(dllimport)
#endif

/* No device takes an image this large: a larger file is refused by its size
 * and never read. */
#define OSTREL_MAX_FILE_SIZE ((uint64_t)256 * 1024 * 1024)

/* OstrelFileReport.nVerdict */
#define OSTREL_VERDICT_REFUSED 0u
#define OSTREL_VERDICT_VALID 1u

/* OstrelFileReport.nReason: why the file was refused, and which of the
 * report's numbers go with it. The values never change. */
enum {
    OSTREL_REASON_NONE = 0,             /* valid */
    /* The file system. */
    OSTREL_REASON_NO_PATH = 1,          /* the path is null or empty */
    OSTREL_REASON_PATH_TOO_LONG = 2,    /* MAX_PATH characters or more */
    OSTREL_REASON_CANNOT_OPEN = 3,      /* missing, no access, ...: nSystemError */
    OSTREL_REASON_NOT_A_FILE = 4,       /* a folder, a device or a pipe: nAttributes */
    OSTREL_REASON_OFFLINE = 5,          /* offline or online-only, so not opened: nAttributes */
    OSTREL_REASON_TOO_LARGE = 6,        /* nFileSize above nLimit (OSTREL_MAX_FILE_SIZE); not read */
    OSTREL_REASON_READ_FAILED = 7,      /* nSystemError, after nOffset bytes */
    OSTREL_REASON_OUT_OF_MEMORY = 8,
    /* The DFU suffix, checked first: without a sound suffix it is no DFU file. */
    OSTREL_REASON_TOO_SHORT = 16,       /* nFileSize below 16, the suffix's own length */
    OSTREL_REASON_NO_SUFFIX = 17,       /* the last 16 bytes are not marked "UFD" */
    OSTREL_REASON_SUFFIX_LENGTH = 18,   /* nSuffixLength below 16 or above nFileSize */
    OSTREL_REASON_CRC = 19,             /* nCrcStored differs from nCrcComputed */
    /* The DfuSe prefix, its targets and their elements. Offsets count from
     * the start of the file. */
    OSTREL_REASON_PREFIX_VERSION = 32,  /* nPrefixVersion (the byte at nOffset 5) is not 1 */
    OSTREL_REASON_TARGET_SIGNATURE = 33, /* no "Target" at nOffset */
    OSTREL_REASON_TARGET_OVERRUNS = 34, /* the target at nOffset ends at nEnd, past nLimit (the prefix's image size) */
    OSTREL_REASON_ELEMENT_OVERRUNS = 35, /* the element at nOffset ends at nEnd, past nLimit (its target's end) */
    OSTREL_REASON_ELEMENTS_SHORT = 36,  /* the elements of the target at nOffset end at nEnd, before nLimit (its end) */
    OSTREL_REASON_PAST_END = 37,        /* a header awaited at nOffset lies past the end of the file (nLimit) */
    OSTREL_REASON_TARGETS_END = 38,     /* the targets end at nEnd, not where the suffix starts (nLimit) */
    OSTREL_REASON_IMAGE_SIZE = 39       /* nImageSize is neither nLimit (where the suffix starts) nor nFileSize */
};

/* The attributes of a file whose bytes are elsewhere (offline storage, a cloud
 * folder's online-only file): opening or reading it would fetch them, so the
 * engine refuses it (OSTREL_REASON_OFFLINE). A caller that opens files itself
 * checks them before it opens one. */
#define OSTREL_NOT_HERE_ATTRIBUTES (0x00001000u /* OFFLINE */ | 0x00040000u /* RECALL_ON_OPEN */ | \
                                    0x00400000u /* RECALL_ON_DATA_ACCESS */)

/* Return values of OstrelReadFileReport and OstrelReadOpenFileReport. */
#define OSTREL_REPORT_FILLED 0    /* the report is filled: read nVerdict */
#define OSTREL_REPORT_NULL 1      /* the report pointer is null: nothing written */
#define OSTREL_REPORT_TOO_SMALL 2 /* cbSize below OSTREL_FILE_REPORT_V1_SIZE: nothing written */
#define OSTREL_REPORT_BAD_FLAGS 3 /* a flag this engine does not know: nothing written */

/* Flags of OstrelReadOpenFileReport. */
/* Stop at the first fault instead of reading to the end, and leave out the
 * layout (nTargets, nElements 0). The verdict is the same, and so are a valid
 * file's numbers and description; a refused file's reason may be an earlier
 * fault's, with its suffix unread. */
#define OSTREL_READ_VERDICT_ONLY 0x1u

/* One DfuSe target, in file order. */
typedef struct OstrelTarget {
    uint64_t nOffset;       /* where its 274-byte header starts in the file */
    uint32_t nSize;         /* dwTargetSize: the bytes of its elements, headers included */
    uint32_t nFirstElement; /* its elements are pElements[nFirstElement .. + nElements) */
    uint32_t nElements;     /* dwNbElements */
    uint8_t nAlternate;     /* bAlternateSetting */
    uint8_t bNamed;         /* 1 when bTargetNamed is not zero, else 0 */
    uint8_t abReserved[2];
    char szName[256];       /* szTargetName's bytes up to its first zero, zero-terminated, as stored
                               (Latin-1 as the tools write it); given whether or not bNamed */
} OstrelTarget;

/* One element of a target, in file order: download nSize bytes from nOffset
 * in the file to nAddress. */
typedef struct OstrelElement {
    uint32_t nAddress; /* dwElementAddress */
    uint32_t nSize;    /* dwElementSize */
    uint64_t nOffset;  /* where its data (after its 8-byte header) starts in the file */
} OstrelElement;

typedef struct OstrelFileReport {
    /* Set by the caller: the size of the structure it knows (sizeof). */
    uint32_t cbSize;
    /* Set by the engine: how many bytes from the start it wrote. */
    uint32_t cbFilled;

    uint32_t nVerdict;     /* OSTREL_VERDICT_* */
    uint32_t nReason;      /* OSTREL_REASON_* */
    uint32_t nSystemError; /* the Win32 error, for the file system's reasons; else 0 */
    uint32_t nAttributes;  /* the file's attributes; 0xFFFFFFFF when unknown */
    uint64_t nFileSize;    /* the bytes judged, or the size that refused it; 0 when unknown */

    /* The numbers of a refusal; see each reason. 0 where a reason has none. */
    uint64_t nOffset;
    uint64_t nEnd;
    uint64_t nLimit;
    uint32_t nCrcStored;   /* dwCRC, when the suffix is there */
    uint32_t nCrcComputed; /* the CRC of the bytes before dwCRC (from nCrcStart), when the suffix is there */
    uint32_t nImageSize;   /* the DfuSe prefix's DFUImageSize */
    uint8_t nPrefixVersion; /* the DfuSe prefix's bVersion */

    /* The suffix, when its last bytes are marked "UFD" (bHasSuffix 1),
     * whatever the verdict. The IDs and the release read 0xFFFF where the
     * file does not carry them, as in the suffix itself. */
    uint8_t bHasSuffix;
    uint8_t nSuffixLength; /* bLength */
    uint8_t bDfuSe;        /* 1 for a valid file that begins with a DfuSe prefix */
    uint16_t nVendor;      /* idVendor */
    uint16_t nProduct;     /* idProduct */
    uint16_t nRelease;     /* bcdDevice */
    uint16_t nDfuVersion;  /* bcdDFU */

    /* A valid file's description, as IsDFUFileValid gives it (the names of
     * the named targets, joined by ", "): zero-terminated UTF-16, never null
     * after a filled report. Owned by the engine. */
    const wchar_t* pszDescription;

    /* A valid DfuSe file's layout; zero and null otherwise. Owned by the
     * engine until OstrelFreeFileReport. */
    uint32_t nTargets;
    uint32_t nElements;
    OstrelTarget* pTargets;
    OstrelElement* pElements;

    /* Version 2. */
    /* Where the bytes that dwCRC covers begin: 0, or 16 for a valid file
     * whose 16-byte boot prefix (NXP LPC) was put before it after its suffix
     * was written, so that the CRC holds over the bytes after the prefix
     * only. Either way the firmware is the file without its suffix, the
     * prefix included: a device takes the prefix as part of it. */
    uint32_t nCrcStart;
} OstrelFileReport;

/* The size of the first version of the structure: the least cbSize taken. */
#define OSTREL_FILE_REPORT_V1_SIZE 112u
/* With nCrcStart. */
#define OSTREL_FILE_REPORT_V2_SIZE 120u

#ifdef __cplusplus
static_assert(sizeof(void*) != 8 || offsetof(OstrelFileReport, nCrcStart) == OSTREL_FILE_REPORT_V1_SIZE,
              "the first version's layout is fixed");
static_assert(sizeof(void*) != 8 || sizeof(OstrelFileReport) == OSTREL_FILE_REPORT_V2_SIZE,
              "the second version's layout is fixed");
#else
_Static_assert(sizeof(void*) != 8 || offsetof(OstrelFileReport, nCrcStart) == OSTREL_FILE_REPORT_V1_SIZE,
               "the first version's layout is fixed");
_Static_assert(sizeof(void*) != 8 || sizeof(OstrelFileReport) == OSTREL_FILE_REPORT_V2_SIZE,
               "the second version's layout is fixed");
#endif

/* Judges the file at pszPath and fills *pReport (see the return values). Any
 * path is taken: missing, a folder, too short, any bytes; the report then says
 * why. The fields that point to memory are overwritten, not freed: free a
 * filled report before filling it again. Never writes to the file. */
OSTREL_C_API int OstrelReadFileReport(const wchar_t* pszPath, OstrelFileReport* pReport);
typedef int (*OstrelReadFileReportFunction)(const wchar_t* pszPath, OstrelFileReport* pReport);

/* As OstrelReadFileReport, for a file that the caller holds open: hFile is a
 * Win32 HANDLE with read access, synchronous or not, at any file position.
 * The engine reads from the first byte (it moves the file position: where it
 * stands afterwards is unspecified) up to the size the file has when the call
 * starts, and neither closes the handle nor keeps it. Its rules are those of
 * the path: a folder, a pipe or a device is refused (OSTREL_REASON_NOT_A_FILE),
 * a file whose attributes say its bytes are elsewhere is refused unread
 * (OSTREL_REASON_OFFLINE), a file above OSTREL_MAX_FILE_SIZE is refused by its
 * size unread; a null, invalid or closed handle gives OSTREL_REASON_CANNOT_OPEN
 * with the system's error. nFlags: 0, or OSTREL_READ_VERDICT_ONLY. */
OSTREL_C_API int OstrelReadOpenFileReport(void* hFile, uint32_t nFlags, OstrelFileReport* pReport);
typedef int (*OstrelReadOpenFileReportFunction)(void* hFile, uint32_t nFlags, OstrelFileReport* pReport);

/* Frees what a filled report points to and sets those fields to null and
 * their counts to 0. A null report, or one already freed, is left alone. */
OSTREL_C_API void OstrelFreeFileReport(OstrelFileReport* pReport);
typedef void (*OstrelFreeFileReportFunction)(OstrelFileReport* pReport);

/* The ports and devices present now, as the context menu lists them: the
 * names of the serial ports (OSTREL_LIST_SERIAL_PORTS) or of the DFU-class USB
 * devices (OSTREL_LIST_DFU_DEVICES), sorted as the menu sorts them. */
#define OSTREL_LIST_SERIAL_PORTS 1u
#define OSTREL_LIST_DFU_DEVICES 2u
typedef struct OstrelNameList {
    uint32_t nNames;
    /* nNames names, each ended by a null character, one after another; null
     * when there are none. Owned by the engine until OstrelFreeNameList. */
    wchar_t* pszNames;
} OstrelNameList;

/* Fills *pList with the names of that kind: OSTREL_REPORT_FILLED, or
 * OSTREL_REPORT_NULL for a null list, OSTREL_REPORT_BAD_FLAGS for a kind this
 * engine does not know; out of memory, the list is filled empty. */
OSTREL_C_API int OstrelListNames(uint32_t nKind, OstrelNameList* pList);
typedef int (*OstrelListNamesFunction)(uint32_t nKind, OstrelNameList* pList);

/* Frees a filled list and empties it; a null or empty list is left alone. */
OSTREL_C_API void OstrelFreeNameList(OstrelNameList* pList);
typedef void (*OstrelFreeNameListFunction)(OstrelNameList* pList);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_REPORT_H */
