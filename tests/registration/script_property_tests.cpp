// Seeded random scripts, in both passes, over a scratch key that holds a
// link to a sibling outside it and a link back up the tree. After every
// pass nothing outside the scratch key has changed; after every failed pass
// the scratch key is exactly as it was. The seed is printed on failure; set
// PELLARIN_SCRIPT_SEED to run one seed again.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "common/registry.h"
#include "common/wait.h"
#include "registration/script_apply.h"
#include "registry_links.h"

namespace {

const wchar_t kTestRoot[] = L"Software\\PellarinTest";
const std::wstring kScene = L"Software\\PellarinTest\\P";
const std::wstring kScratch = kScene + L"\\Scratch";
const std::wstring kSibling = kScene + L"\\Sibling";

void SetScene() {
    DeleteTreeKeepingTargets(kTestRoot);
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kScratch, L"V", L"scratch"));
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kScratch + L"\\A", nullptr, L"a"));
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kScratch + L"\\A\\B", L"W", L"w"));
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kScratch + L"\\A\\B\\C", nullptr, L"c"));
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kScratch + L"\\CLSID\\X", nullptr, L"x"));
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kSibling, nullptr, L"sibling"));
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kSibling + L"\\A\\B", L"W", L"sibling's"));
    EXPECT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, kSibling + L"\\Empty", nullptr, L""));
    ASSERT_TRUE(MakeCurrentUserLink(kScratch + L"\\A\\Link", kSibling));
    ASSERT_TRUE(MakeCurrentUserLink(kScratch + L"\\A\\B\\Up", kScratch));
}

// The scene without the scratch key's own lines.
std::wstring Outside() {
    const std::wstring text = LinkAwareText(kScene);
    std::wstring outside;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find(L'\n', start);
        const std::wstring line = text.substr(start, end - start + 1);
        if (line.rfind(L"Scratch", 0) != 0) outside += line;
        start = end + 1;
    }
    return outside;
}

// Random scripts of the language, with its faults. The links are named only
// where a pass deletes what it names (a tree deletion, or an unregister
// entry without a block): a path the script walks through a link is the
// registry's to resolve, and would lead out of the scratch key.
class ScriptGenerator {
public:
    ScriptGenerator(unsigned seed, bool bRegister) : m_rng(seed), m_bRegister(bRegister) {}

    std::wstring Script() {
        m_bFault = false;
        return L"HKCU { NoRemove Software { NoRemove PellarinTest { NoRemove P { NoRemove Scratch {\r\n" +
               Entries(0) + L"\r\n} } } } }\r\n";
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }

    std::wstring Name(bool bLinkAllowed) {
        static const wchar_t* const kNames[] = {L"A", L"B", L"C", L"D", L"'x y'", L"'it''s'", L"CLSID",
                                                L"{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}", L"val2"};
        if (bLinkAllowed && Pick(3) == 0) return Pick(2) ? L"Link" : L"Up";
        if (Pick(60) == 0) return L"''";  // a fault: found before anything is touched
        return kNames[Pick(sizeof kNames / sizeof kNames[0])];
    }

    std::wstring Value() {
        static const wchar_t* const kValues[] = {L"s 'text'", L"s ''",  L"S '100%%'",  L"d 42",   L"D 4294967295",
                                                 L"b 0a1B",   L"b ''",  L"B FFff00",   L"s \"dq\""};
        static const wchar_t* const kFaults[] = {L"d 'abc'", L"b 123", L"b 0G", L"q x", L"d -1"};
        if (Pick(40) == 0) return std::wstring(L" = ") + kFaults[Pick(sizeof kFaults / sizeof kFaults[0])];
        return std::wstring(L" = ") + kValues[Pick(sizeof kValues / sizeof kValues[0])];
    }

    std::wstring Block(int depth) { return L" { " + Entries(depth + 1) + L" }"; }

    std::wstring Entries(int depth) {
        std::wstring text;
        for (int n = Pick(depth == 0 ? 6 : 4); n > 0; --n) text += Entry(depth) + L"\r\n";
        // The failing step at a random point: a key name the registry refuses.
        if (!m_bFault && Pick(8) == 0) {
            m_bFault = true;
            text += std::wstring(300, L'F') + L"\r\n";
        }
        return text;
    }

    std::wstring Entry(int depth) {
        const bool bNest = depth < 3 && Pick(3) == 0;
        switch (Pick(6)) {
        case 0:
            return L"ForceRemove " + Name(m_bRegister) + (Pick(2) ? Value() : L"") + (bNest ? Block(depth) : L"");
        case 1:
            return L"Delete " + Name(true) + (Pick(3) == 0 ? Value() : L"");
        case 2:
            return L"Val " + (Pick(5) ? Name(false) : std::wstring(L"''")) + Value();
        case 3:
            return L"NoRemove " + Name(false) + (bNest ? Block(depth) : L"");
        default:
            return Name(false) + (Pick(2) ? Value() : L"") + (bNest ? Block(depth) : L"");
        }
    }

    std::mt19937 m_rng;
    bool m_bRegister;
    bool m_bFault = false;
};

TEST(ScriptProperty, NothingOutsideChangesAndAFailedPassChangesNothing) {
    const char* pszSeed = std::getenv("PELLARIN_SCRIPT_SEED");
    const unsigned base = pszSeed ? static_cast<unsigned>(std::strtoul(pszSeed, nullptr, 10)) : std::random_device()();
    const Deadline deadline(3000);
    const int nMax = pszSeed ? 1 : 400;
    int nRun = 0, nFailed = 0;
    SetScene();
    // At least 21 scripts whatever the machine's load (tests run side by
    // side); more while the time lasts.
    for (int i = 0; i < nMax && (i <= 20 || !deadline.Passed()); ++i, ++nRun) {
        const unsigned seed = base + static_cast<unsigned>(i);
        const bool bRegister = (seed & 1) == 0;
        const std::wstring text = ScriptGenerator(seed, bRegister).Script();
        SCOPED_TRACE(testing::Message() << "PELLARIN_SCRIPT_SEED=" << seed << (bRegister ? " (register)" : " (unregister)")
                                        << "\n" << testing::PrintToString(text));
        // A fresh scene now and then, else the passes go on from what the last ones left.
        if (i % 8 == 0) SetScene();
        const std::wstring outside = Outside(), scratch = LinkAwareText(kScratch);
        CRegistryScript script;
        script.AddReplacement(L"Module", L"C:\\x\\Pellarin.DLL");
        const HRESULT hr = script.ApplyText(text.c_str(), bRegister);
        ASSERT_NE(hr, HRESULT_FROM_WIN32(ERROR_CAN_NOT_COMPLETE));
        ASSERT_EQ(Outside(), outside);
        if (FAILED(hr)) {
            ++nFailed;
            ASSERT_EQ(LinkAwareText(kScratch), scratch) << std::hex << hr;
        }
    }
    DeleteTreeKeepingTargets(kTestRoot);
    EXPECT_GT(nRun, pszSeed ? 0 : 20);
    std::printf("%d scripts from seed %u, %d passes failed\n", nRun, base, nFailed);
}

}  // namespace
