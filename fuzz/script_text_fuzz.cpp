// Any text through the registry script's text layer: expansion of %NAME%
// references, then tokens to the end. Nothing may crash, hang or overrun a
// buffer, and every token that is read fits its buffer.
#include "registration/script_text.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two bytes a UTF-16 unit, little-endian; the text ends at the first zero.
    std::vector<ScriptChar> text;
    text.reserve(size / 2 + 1);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        ScriptChar c = static_cast<ScriptChar>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    text.push_back(0);

    CRegistryScript script;
    script.AddReplacement(SCRIPT_TEXT("Module"), SCRIPT_TEXT("C:\\Program Files\\O''Brien\\Pellarin.DLL"));
    script.AddReplacement(SCRIPT_TEXT("Percent"), SCRIPT_TEXT("%MODULE%"));
    script.AddReplacement(SCRIPT_TEXT("Empty"), SCRIPT_TEXT(""));

    ScriptParser parser(script);
    ScriptChar* expanded = nullptr;
    HRESULT hr = parser.ExpandReplacements(text.data(), &expanded);
    if (FAILED(hr)) {
        if (expanded) std::abort();  // a failure hands out nothing
        return 0;
    }
    if (!expanded) std::abort();

    parser.Start(expanded);
    static TokenBuffer token;
    for (;;) {
        parser.SkipWhiteSpace();
        if (parser.AtEnd()) break;
        const ScriptChar* before = parser.Position();
        if (FAILED(parser.NextToken(token))) break;
        if (TextLength(token) >= kTokenBufferSize) std::abort();
        if (parser.Position() <= before) std::abort();  // every token moves on
    }
    FreeScriptText(expanded);
    return 0;
}
