// The wizard reads the command lines the menu writes: the three forms, the
// names in them quoted as the menu quotes them, /unattended, and the serial
// number or location that chooses one of several USB devices of one name;
// anything else is refused with a sentence.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "handler/cmdline.h"
#include "wizard/run/command_line.h"

namespace {

using quenwick::Action;
using quenwick::Link;
using quenwick::ParseArguments;
using quenwick::Request;
using quenwick::SplitCommandLine;

// Quotes a name the way the menu does: the text from EscapeQuotedArgument inside double quotes.
// EveryNameTheMenuQuotesReadsBack relies on this so any name can go through the parser and be
// checked on the way back.
std::wstring Q(const std::wstring& s) { return L"\"" + std::wstring(EscapeQuotedArgument(s.c_str()).str()) + L"\""; }
// Every line starts with the wizard's path, quoted because it holds a space, so the tests parse
// whole command lines and not just the switches.
const std::wstring kWizard = L"\"C:\\Program Files\\Marivex\\Quenwick.exe\"";

// Splits the line and parses the pieces in one step. The result is ParseArguments' verdict, and r
// and error are filled by it even when the line is refused.
bool Parse(const std::wstring& commandLine, Request& r, std::wstring& error) {
    return ParseArguments(SplitCommandLine(commandLine.c_str()), r, error);
}

// Switch names match without regard to case (/UNATTENDED, /Download, /USB) and in any order: some
// rows put /download or /location before /usb.
TEST(QuenwickCommandLine, TheMenusThreeFormsAndUnattended) {
    struct Case {
        std::wstring tail;
        Link link;
        std::wstring target;
        bool bAuto, bUnattended;
        // Defaulted to empty so rows without /serialnumber or /location can leave them out and
        // still check that nothing was set.
        std::wstring serial = L"", location = L"";
    } cases[] = {
        {L" /download \"C:\\fw\\a b.dfu\"", Link::None, L"", false, false},
        {L" /serial \"COM5\" /download \"C:\\fw\\a b.dfu\" /auto", Link::Serial, L"COM5", true, false},
        {L" /usb \"Halvik Marivex (DFU)\" /download \"C:\\fw\\a b.dfu\" /auto", Link::Usb, L"Halvik Marivex (DFU)", true,
         false},
        {L" /serial \"COM5\" /download \"C:\\fw\\a b.dfu\" /auto /unattended", Link::Serial, L"COM5", true, true},
        {L" /UNATTENDED /Download \"C:\\fw\\a b.dfu\" /USB \"d\"", Link::Usb, L"d", false, true},
        {L" /usb \"Halvik Marivex\" /serialnumber \"A1\" /download \"C:\\fw\\a b.dfu\" /auto /unattended", Link::Usb,
         L"Halvik Marivex", true, true, L"A1"},
        {L" /location \"Port_#0001.Hub_#0002\" /download \"C:\\fw\\a b.dfu\" /usb \"d\"", Link::Usb, L"d", false,
         false, L"", L"Port_#0001.Hub_#0002"},
        {L" /usb \"d\" /SerialNumber \"0123 4567\" /Location \"Port_#0003.Hub_#0001\" /download \"C:\\fw\\a b.dfu\"",
         Link::Usb, L"d", false, false, L"0123 4567", L"Port_#0003.Hub_#0001"},
    };
    // SCOPED_TRACE labels each failure with the row's tail, narrowed one character at a time. This
    // reads correctly only because every tail here is ASCII.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tail.begin(), c.tail.end()));
        Request r;
        std::wstring error;
        ASSERT_TRUE(Parse(kWizard + c.tail, r, error)) << std::string(error.begin(), error.end());
        EXPECT_EQ(r.strFile, L"C:\\fw\\a b.dfu");
        EXPECT_EQ(r.eLink, c.link);
        EXPECT_EQ(r.strTarget, c.target);
        EXPECT_EQ(r.bAuto, c.bAuto);
        EXPECT_EQ(r.bUnattended, c.bUnattended);
        EXPECT_EQ(r.strSerial, c.serial);
        EXPECT_EQ(r.strLocation, c.location);
    }
}

// Each row gives only a fragment of the expected sentence, so the rest of the wording can change.
// The /serialnumbers row shows that switch names are matched whole, not by prefix.
TEST(QuenwickCommandLine, FaultsAreRefusedWithASentence) {
    struct Case {
        const wchar_t* tail;
        const wchar_t* words;  // a part of the sentence
    } cases[] = {
        {L"", L"No file"},
        {L" /unattended", L"No file"},
        {L" /download", L"needs the file"},
        {L" /serial /download \"a.dfu\" /unattended", L"needs the port"},
        {L" /usb", L"needs the device"},
        {L" /download \"a.dfu\" /fast", L"/fast is unknown"},
        {L" /download \"a.dfu\" stray", L"\"stray\" is not a switch"},
        {L" /download \"a.dfu\" /download \"b.dfu\"", L"twice"},
        {L" /serial \"COM1\" /usb \"d\" /download \"a.dfu\"", L"not both"},
        {L" /download \"a.dfu\" /auto", L"/auto needs a target"},
        {L" /download \"a.dfu\" /unattended", L"/unattended needs a target"},
        {L" /usb \"d\" /download \"a.dfu\" /serialnumber", L"needs the USB device's serial number"},
        {L" /usb \"d\" /location /download \"a.dfu\"", L"needs where the USB device is plugged in"},
        {L" /serial \"COM1\" /serialnumber \"A1\" /download \"a.dfu\"", L"/serialnumber chooses among USB devices"},
        {L" /location \"Port_#0001.Hub_#0001\" /download \"a.dfu\"", L"/location chooses among USB devices"},
        {L" /usb \"d\" /serialnumber \"A1\" /serialnumber \"B2\" /download \"a.dfu\"", L"twice"},
        {L" /download \"a.dfu\" /serialnumbers \"A1\"", L"/serialnumbers is unknown"},
        {L" /serial \"COM5\" /upload", L"needs the new file"},
        {L" /serial \"COM5\" /verify /unattended", L"needs the file to compare"},
        {L" /serial \"COM5\" /download \"a.dfu\" /upload \"b.dfu\"", L"Name one of /download, /upload and /verify"},
        {L" /serial \"COM5\" /verify \"a.dfu\" /verify \"b.dfu\"", L"twice"},
        {L" /upload \"b.dfu\"", L"/upload needs a target"},
        {L" /verify \"a.dfu\" /unattended", L"/verify needs a target"},
        {L" /serial \"COM5\" /upload \"b.dfu\" /nobackup", L"/nobackup goes with /download"},
        {L" /serial \"COM5\" /nobackup /unattended", L"No file"},
    };
    // The last two rows show the order of the checks: /nobackup with /upload is refused for that
    // pairing, but /nobackup with no file at all is refused as "No file".
    for (const Case& c : cases) {
        std::wstring line = kWizard + c.tail;
        SCOPED_TRACE(std::string(line.begin(), line.end()));
        Request r;
        std::wstring error;
        EXPECT_FALSE(Parse(line, r, error));
        EXPECT_NE(error.find(c.words), std::wstring::npos) << std::string(error.begin(), error.end());
        // Every refusal is a whole sentence ending in a full stop, whatever the fault.
        EXPECT_EQ(error.back(), L'.');
        // The fault is reported the way the run asked for.
        EXPECT_EQ(r.bUnattended, std::wstring(c.tail).find(L"/unattended") != std::wstring::npos);
    }
}

// The two that change nothing on a device, and /nobackup, each with the file
// of its action; a download keeps a copy unless /nobackup says otherwise.
TEST(QuenwickCommandLine, UploadVerifyAndNoBackup) {
    // In these rows only the one with /nobackup expects bNoBackup true; /upload and /verify alone
    // leave it false.
    struct Case {
        const wchar_t* tail;
        Action action;
        bool bNoBackup;
    } cases[] = {
        {L" /serial \"COM5\" /download \"C:\\fw\\a b.dfu\"", Action::Download, false},
        {L" /serial \"COM5\" /download \"C:\\fw\\a b.dfu\" /nobackup /unattended", Action::Download, true},
        {L" /serial \"COM5\" /Upload \"C:\\fw\\a b.dfu\" /unattended", Action::Upload, false},
        {L" /usb \"Halvik Marivex\" /serialnumber \"A1\" /upload \"C:\\fw\\a b.dfu\"", Action::Upload, false},
        {L" /VERIFY \"C:\\fw\\a b.dfu\" /serial \"COM5\"", Action::Verify, false},
    };
    // Action switches match without regard to case (/Upload, /VERIFY), and the file named after
    // whichever of the three is given lands in strFile.
    for (const Case& c : cases) {
        std::wstring line = kWizard + c.tail;
        SCOPED_TRACE(std::string(line.begin(), line.end()));
        Request r;
        std::wstring error;
        ASSERT_TRUE(Parse(line, r, error)) << std::string(error.begin(), error.end());
        EXPECT_EQ(r.eAction, c.action);
        EXPECT_EQ(r.strFile, L"C:\\fw\\a b.dfu");
        EXPECT_EQ(r.bNoBackup, c.bNoBackup);
    }
}

// Any port, device and file name the menu can write comes back as it was.
TEST(QuenwickCommandLine, EveryNameTheMenuQuotesReadsBack) {
    // Characters the quoting has to carry through unchanged: space, tab, backslash, double quote,
    // slash, punctuation and two non-ASCII characters.
    const wchar_t alphabet[] = L"aZ09 \t\\\"/:.-()&%^!\u00e9\u4e2d";
    std::mt19937 rng(18);
    // The array's count includes the terminating null, so the last index picked is count - 2. With
    // 3 characters the array holds 4 and pick ranges over 0 to 2, never reaching the null.
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet / sizeof alphabet[0] - 2), length(1, 24);
    auto name = [&] {
        std::wstring s;
        // length(rng) is drawn once, in the loop's init, and characters are added until the name
        // reaches that size: 1 to 24 characters.
        for (size_t n = length(rng); s.size() < n;) s += alphabet[pick(rng)];
        return s;
    };
    // The fixed seed gives the same 2000 names on every run, so a failure reported with its index
    // i can be repeated.
    for (int i = 0; i < 2000; ++i) {
        std::wstring target = name(), file = L"C:\\" + name();
        // Targets spelled exactly like a switch are skipped, so only names meant to be read as
        // values are checked.
        if (target == L"/download" || target == L"/serial" || target == L"/usb" || target == L"/auto" ||
            target == L"/unattended" || target == L"/serialnumber" || target == L"/location" || target == L"/upload" ||
            target == L"/verify" || target == L"/nobackup")
            continue;
        // Even i uses /serial and odd i uses /usb, which splits the names between the two links.
        const bool bUsb = i % 2;
        std::wstring line =
            kWizard + (bUsb ? L" /usb " : L" /serial ") + Q(target) + L" /download " + Q(file) + L" /auto";
        Request r;
        std::wstring error;
        ASSERT_TRUE(Parse(line, r, error)) << i;
        ASSERT_EQ(r.strTarget, target) << i;
        ASSERT_EQ(r.strFile, file) << i;
        ASSERT_EQ(r.eLink, bUsb ? Link::Usb : Link::Serial);
    }
}

}  // namespace
