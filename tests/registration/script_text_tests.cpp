// The registry script's text layer: the replacement list, the expansion of
// %NAME% references and the reading of tokens.
#include "registration/script_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Strings of ScriptChar, so every expected text below is built at the parser's own character
// width.
typedef std::basic_string<ScriptChar> Text;

// Builds long inputs by repetition, such as the names of 31 and 32 characters and the tokens of
// 4094 and 4095 characters that sit on either side of the parser's limits.
Text Repeat(const Text& unit, size_t n) {
    Text s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
}

struct Expansion {
    HRESULT hr;
    Text text;
};

// Runs one expansion and copies its text out before FreeScriptText releases the buffer that
// ExpandReplacements handed back.
Expansion Expand(const CRegistryScript& script, const Text& in) {
    ScriptParser parser(script);
    // Starts as a non-null value so the check below can tell whether a failed expansion really set
    // the out pointer to nullptr.
    ScriptChar* p = reinterpret_cast<ScriptChar*>(1);
    Expansion e{parser.ExpandReplacements(in.c_str(), &p), {}};
    if (p) e.text = p;
    if (FAILED(e.hr)) {
        EXPECT_EQ(p, nullptr) << "a failed expansion hands out no text";
    }
    FreeScriptText(p);
    return e;
}

// All tokens of a text, and the result of the read that ended the run.
struct Tokens {
    std::vector<Text> tokens;
    HRESULT hrLast;
};

// Reads tokens until the first failing NextToken. Both the end of the text and a faulty token
// return DISP_E_EXCEPTION, so only the list of tokens read so far shows where the run stopped.
Tokens ReadAll(const Text& text) {
    CRegistryScript script;
    ScriptParser parser(script);
    parser.Start(text.c_str());
    Tokens r;
    TokenBuffer token;
    while (SUCCEEDED(r.hrLast = parser.NextToken(token))) r.tokens.push_back(token);
    return r;
}

// Lookup ignores case, and the earlier of two matching names wins: "Module" is added before
// "MODULE", so "module" finds "first".
TEST(ReplacementList, FirstMatchWinsCaseInsensitivelyAndTheListGrows) {
    CRegistryScript script;
    ASSERT_EQ(script.AddReplacement(SCRIPT_TEXT("Module"), SCRIPT_TEXT("first")), S_OK);
    ASSERT_EQ(script.AddReplacement(SCRIPT_TEXT("MODULE"), SCRIPT_TEXT("second")), S_OK);
    // Well past the first room of ten pairs.
    for (int i = 0; i < 40; ++i) {
        // Makes the names nA0 to nZ0 and then nA1 to nN1. For example, i = 39 gives 'A' + 13 = 'N'
        // and '0' + 1 = '1', which is "nN1". Each name is also its own value, so "nz0" must return
        // "nZ0".
        Text name = SCRIPT_TEXT("n");
        name += static_cast<ScriptChar>('A' + i % 26);
        name += static_cast<ScriptChar>('0' + i / 26);
        ASSERT_EQ(script.AddReplacement(name.c_str(), name.c_str()), S_OK);
    }
    EXPECT_EQ(Text(script.FindReplacement(SCRIPT_TEXT("module"))), SCRIPT_TEXT("first"));
    EXPECT_EQ(Text(script.FindReplacement(SCRIPT_TEXT("nz0"))), SCRIPT_TEXT("nZ0"));
    EXPECT_EQ(Text(script.FindReplacement(SCRIPT_TEXT("NN1"))), SCRIPT_TEXT("nN1"));
    // A prefix of a stored name is no match.
    EXPECT_EQ(script.FindReplacement(SCRIPT_TEXT("Modul")), nullptr);
    EXPECT_EQ(script.AddReplacement(nullptr, SCRIPT_TEXT("x")), E_INVALIDARG);

    // Clearing empties the whole list, and the list takes new pairs again afterwards.
    script.ClearReplacements();
    EXPECT_EQ(script.FindReplacement(SCRIPT_TEXT("Module")), nullptr);
    ASSERT_EQ(script.AddReplacement(SCRIPT_TEXT("Module"), SCRIPT_TEXT("again")), S_OK);
    EXPECT_EQ(Text(script.FindReplacement(SCRIPT_TEXT("Module"))), SCRIPT_TEXT("again"));
}

// Two different error codes are expected. A reference name of 32 characters gives E_FAIL, while an
// unknown name, an unclosed "%" or a lone "%" gives DISP_E_EXCEPTION. "%%" becomes a single "%". A
// value goes in as it stands, so the doubled apostrophe in "it''s" stays doubled.
TEST(ExpandReplacements, Cases) {
    const Text name31 = Repeat(SCRIPT_TEXT("N"), 31);
    const Text name32 = Repeat(SCRIPT_TEXT("N"), 32);
    CRegistryScript script;
    script.AddReplacement(SCRIPT_TEXT("Module"), SCRIPT_TEXT("C:\\it''s\\x.dll"));
    script.AddReplacement(SCRIPT_TEXT("Nested"), SCRIPT_TEXT("%MODULE% 50%"));
    script.AddReplacement(SCRIPT_TEXT("Empty"), SCRIPT_TEXT(""));
    script.AddReplacement(name31.c_str(), SCRIPT_TEXT("thirty-one"));
    script.AddReplacement(name32.c_str(), SCRIPT_TEXT("thirty-two"));

    const struct {
        Text in;
        HRESULT hr;
        Text out;
    } cases[] = {
        {SCRIPT_TEXT(""), S_OK, SCRIPT_TEXT("")},
        {SCRIPT_TEXT("no references"), S_OK, SCRIPT_TEXT("no references")},
        {SCRIPT_TEXT("100%% sure %%%%"), S_OK, SCRIPT_TEXT("100% sure %%")},
        {SCRIPT_TEXT("'%MODULE%'"), S_OK, SCRIPT_TEXT("'C:\\it''s\\x.dll'")},
        {SCRIPT_TEXT("%module%|%Module%"), S_OK, SCRIPT_TEXT("C:\\it''s\\x.dll|C:\\it''s\\x.dll")},
        {SCRIPT_TEXT("a%Empty%b"), S_OK, SCRIPT_TEXT("ab")},
        // A value goes in unchanged: its "%" is not expanded again.
        {SCRIPT_TEXT("[%nested%]"), S_OK, SCRIPT_TEXT("[%MODULE% 50%]")},
        {SCRIPT_TEXT("%") + name31 + SCRIPT_TEXT("%"), S_OK, SCRIPT_TEXT("thirty-one")},
        {SCRIPT_TEXT("%") + name32 + SCRIPT_TEXT("%"), E_FAIL, SCRIPT_TEXT("")},
        {SCRIPT_TEXT("%unknown%"), DISP_E_EXCEPTION, SCRIPT_TEXT("")},
        {SCRIPT_TEXT("'%Module"), DISP_E_EXCEPTION, SCRIPT_TEXT("")},
        {SCRIPT_TEXT("%"), DISP_E_EXCEPTION, SCRIPT_TEXT("")},
        {SCRIPT_TEXT("%%%"), DISP_E_EXCEPTION, SCRIPT_TEXT("")},
        {SCRIPT_TEXT("100% sure"), DISP_E_EXCEPTION, SCRIPT_TEXT("")},
    };
    for (const auto& c : cases) {
        const Expansion e = Expand(script, c.in);
        EXPECT_EQ(e.hr, c.hr) << testing::PrintToString(c.in);
        EXPECT_EQ(e.text, c.out) << testing::PrintToString(c.in);
    }
}

// 200 copies of "%BIG%." make 1200 characters of input, and the expected output is 200 × 10001 =
// 2,000,200 characters. The output buffer must therefore grow many times, not just once to double
// the input.
TEST(ExpandReplacements, GrowsFarBeyondTwiceTheText) {
    CRegistryScript script;
    const Text big = Repeat(SCRIPT_TEXT("0123456789"), 1000);
    script.AddReplacement(SCRIPT_TEXT("Big"), big.c_str());
    const Expansion e = Expand(script, Repeat(SCRIPT_TEXT("%BIG%."), 200));
    ASSERT_EQ(e.hr, S_OK);
    EXPECT_EQ(e.text, Repeat(big + SCRIPT_TEXT("."), 200));
}

// These cases set the length limits. A quoted token may hold 4094 characters, and a doubled
// apostrophe counts as one of them. A plain token may hold 4095 characters. One character more in
// either case fails the read at that token, even after an earlier good token.
TEST(NextToken, Cases) {
    const Text q4094 = Repeat(SCRIPT_TEXT("q"), 4094);
    const Text p4095 = Repeat(SCRIPT_TEXT("p"), 4095);
    const struct {
        Text text;
        std::vector<Text> tokens;
        HRESULT hrLast;  // of the read after the last token
    } cases[] = {
        {SCRIPT_TEXT("'it''s'"), {SCRIPT_TEXT("it's")}, DISP_E_EXCEPTION},
        {SCRIPT_TEXT("'' x"), {SCRIPT_TEXT(""), SCRIPT_TEXT("x")}, DISP_E_EXCEPTION},
        {SCRIPT_TEXT("''''"), {SCRIPT_TEXT("'")}, DISP_E_EXCEPTION},
        {SCRIPT_TEXT("'a b\tc'd"), {SCRIPT_TEXT("a b\tc"), SCRIPT_TEXT("d")}, DISP_E_EXCEPTION},
        {SCRIPT_TEXT(" \t\r\na\r\n\tb  "), {SCRIPT_TEXT("a"), SCRIPT_TEXT("b")}, DISP_E_EXCEPTION},
        // Vertical tab and form feed are ordinary characters.
        {SCRIPT_TEXT("\v x\f"), {SCRIPT_TEXT("\v"), SCRIPT_TEXT("x\f")}, DISP_E_EXCEPTION},
        // Braces, "=", apostrophes and double quotes inside a plain token are its own.
        {SCRIPT_TEXT("{Key a=b it's \"q\" }x"),
         {SCRIPT_TEXT("{Key"), SCRIPT_TEXT("a=b"), SCRIPT_TEXT("it's"), SCRIPT_TEXT("\"q\""), SCRIPT_TEXT("}x")},
         DISP_E_EXCEPTION},
        {SCRIPT_TEXT("{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}"),
         {SCRIPT_TEXT("{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}")},
         DISP_E_EXCEPTION},
        {SCRIPT_TEXT("'") + q4094 + SCRIPT_TEXT("'"), {q4094}, DISP_E_EXCEPTION},
        {SCRIPT_TEXT("'") + Repeat(SCRIPT_TEXT("''"), 4094) + SCRIPT_TEXT("'"), {Repeat(SCRIPT_TEXT("'"), 4094)},
         DISP_E_EXCEPTION},
        {p4095 + SCRIPT_TEXT(" x"), {p4095, SCRIPT_TEXT("x")}, DISP_E_EXCEPTION},
        // Faults: the read fails where the token is.
        {SCRIPT_TEXT("a 'q") + q4094 + SCRIPT_TEXT("' b"), {SCRIPT_TEXT("a")}, DISP_E_EXCEPTION},
        {SCRIPT_TEXT("a p") + p4095 + SCRIPT_TEXT(" b"), {SCRIPT_TEXT("a")}, DISP_E_EXCEPTION},
        {SCRIPT_TEXT("a 'unclosed"), {SCRIPT_TEXT("a")}, DISP_E_EXCEPTION},
        {SCRIPT_TEXT("a 'ends in a doubled one''"), {SCRIPT_TEXT("a")}, DISP_E_EXCEPTION},
        {SCRIPT_TEXT("'"), {}, DISP_E_EXCEPTION},
        {SCRIPT_TEXT(""), {}, DISP_E_EXCEPTION},
        {SCRIPT_TEXT(" \r\n\t "), {}, DISP_E_EXCEPTION},
    };
    for (const auto& c : cases) {
        const Tokens r = ReadAll(c.text);
        EXPECT_EQ(r.tokens, c.tokens) << testing::PrintToString(c.text.substr(0, 40));
        EXPECT_EQ(r.hrLast, c.hrLast) << testing::PrintToString(c.text.substr(0, 40));
    }
}

// A vertical tab is not white space, so it ends up inside "first". SkipWhiteSpace moves the
// position only as far as the apostrophe. The token of 5000 x's is over the limit, and the read
// that fails on it leaves an empty token.
TEST(NextToken, FailureLeavesAnEmptyTokenAndPositionMovesOnlyForward) {
    CRegistryScript script;
    ScriptParser parser(script);
    const Text text = SCRIPT_TEXT("  first\v  'second' ") + Repeat(SCRIPT_TEXT("x"), 5000);
    parser.Start(text.c_str());
    TokenBuffer token;
    ASSERT_EQ(parser.NextToken(token), S_OK);
    const ScriptChar* pAfterFirst = parser.Position();
    EXPECT_EQ(Text(token), SCRIPT_TEXT("first\v"));
    parser.SkipWhiteSpace();
    EXPECT_GT(parser.Position(), pAfterFirst);
    EXPECT_EQ(*parser.Position(), ScriptChar('\''));
    ASSERT_EQ(parser.NextToken(token), S_OK);
    EXPECT_EQ(Text(token), SCRIPT_TEXT("second"));
    EXPECT_EQ(parser.NextToken(token), DISP_E_EXCEPTION);
    EXPECT_EQ(token[0], 0);

    // Rewinding to the position saved after the first token makes the parser read "second" again,
    // even after the failed read.
    parser.Rewind(pAfterFirst);
    ASSERT_EQ(parser.NextToken(token), S_OK);
    EXPECT_EQ(Text(token), SCRIPT_TEXT("second"));
}

// A length mismatch in either direction is unequal, and two empty strings are equal.
TEST(EqualNoCase, FoldsAsciiLettersOnly) {
    EXPECT_TRUE(EqualNoCase(SCRIPT_TEXT("ForceRemove"), SCRIPT_TEXT("FORCEREMOVE")));
    EXPECT_TRUE(EqualNoCase(SCRIPT_TEXT(""), SCRIPT_TEXT("")));
    EXPECT_FALSE(EqualNoCase(SCRIPT_TEXT("Val"), SCRIPT_TEXT("Va")));
    EXPECT_FALSE(EqualNoCase(SCRIPT_TEXT("Va"), SCRIPT_TEXT("Val")));
    EXPECT_FALSE(EqualNoCase(SCRIPT_TEXT("["), SCRIPT_TEXT("{")));  // '[' is 'Z'+1, '{' is 'z'+1
}

}  // namespace
