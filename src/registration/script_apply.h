// The registry script interpreter's registry layer: loading scripts and
// applying them to the registry in the register or the unregister pass.
//
// ---- The language ----
//
// Text layer (script_text.h): %NAME% references are replaced over the whole
// text first ("%%" is "%"). White space is tab, LF, CR and space. A token is
// 'quoted' ('' inside stands for one apostrophe; at most 4094 units; may be
// empty) or plain (up to the next white space; at most 4095 units). Braces
// and "=" are tokens only when set apart by white space.
//
//   script      = { root-block }
//   root-block  = root-name "{" { entry } "}"
//   entry       = key-entry
//               | "ForceRemove" key-entry      register: the key is made new
//               | "NoRemove" key-entry         unregister: this key and every
//                                              later key of the block stay
//               | "Delete" key-name [ assignment ]    register: the tree goes
//               | "Val" value-name assignment   a named value of the block's key
//   key-entry   = key-name [ assignment ] [ "{" { entry } "}" ]
//   assignment  = "=" type-letter value-text    for a key entry: its default value
//
// Keywords, root names and type letters match case-insensitively. Root names:
// HKCR HKCU HKLM HKU HKPD HKDD HKCC and their HKEY_... long forms. A key
// name names one subkey: it is not empty and holds no backslash. A value
// name holds at most 259 units; '' is the default value. A nested block
// opens only with a token that is exactly "{", so a GUID name in braces can
// follow an entry. "}" and "=" are recognised by their first character.
// Blocks nest at most kMaxBlockDepth deep, root block included.
//
// Value texts, by type letter:
//   S  REG_SZ: the text itself, stored with its terminating zero.
//   D  REG_DWORD: an unsigned 32-bit number, read by VarUI4FromStr (locale 0).
//   B  REG_BINARY: pairs of hexadecimal digits (either case), one pair a
//      byte; '' is an empty value.
//
// The passes. Register: keys are opened or made (only ForceRemove makes an
// existing key new; CLSID and TypeLib are never deleted) and values written.
// The whole script is first read by the check pass, which touches nothing,
// so that a fault of the script changes nothing; every change is then
// recorded (registry_undo.h) and a pass that the registry stops is taken back
// whole, earlier root blocks included. Unregister: a key is removed when the
// script names it, "NoRemove" is not in force and no subkey the script does
// not name is left in it; named values of the script go. A key of the
// script that the registry lacks puts the walk into recovery: it reads past
// that entry's block, and its later siblings up to and including the next
// one with a block, touching nothing. The whole script is first read in
// recovery, so a fault of the script removes nothing either; what the pass
// removed before the registry stopped it stays removed.
//
// Links (keys made with REG_OPTION_CREATE_LINK): a path the script names is
// followed through links, as the registry itself resolves names. Tree
// deletions and the journal never follow one: a link goes, and comes back, as
// a link (registry_key.h). The unregister pass never removes a link: the
// language cannot make one, so no link is a script's own.
//
// ---- What each fault returns ----
//
// DISP_E_EXCEPTION  every fault of the script's text and structure: a
//     missing or unclosed token, an unknown %NAME%, an unknown root name or
//     type letter, no "{" after a root name, a missing "}", an empty key name
//     or one with a backslash, no "=" after a value name, a value name of
//     260 units or more, a nested block after "Val" or "Delete", nesting too
//     deep, a non-hexadecimal digit in a B text. Also, by long use of the
//     language, a key that the register pass can neither open nor make, and
//     a key that the unregister pass cannot close: the registry's refusal
//     reads as "this script cannot be applied here".
// E_FAIL  a %NAME% of more than 31 characters, and a B text of an odd
//     number of digits: kept as they always were, for callers that tell the
//     faults apart.
// The conversion's own code  a D text that VarUI4FromStr refuses
//     (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW): it says what is wrong with the
//     number.
// HRESULT_FROM_WIN32(ERROR_CAN_NOT_COMPLETE)  a register pass failed and its
//     undo could not put everything back: the registry may be left changed.
//     CRegistryScript keeps the first failure and each change left, and
//     every undo step that failed leaves a trace line.
// E_OUTOFMEMORY  an allocation failed; a register pass is then taken back.
// HRESULT_FROM_WIN32(last error)  the module cannot be loaded as data, or its
//     resource cannot be found or loaded.
// Not reported: values that cannot be written, values, keys and trees that
// cannot be deleted (ForceRemove and Delete included).
#pragma once

#include <windows.h>

#include "registration/registry_key.h"
#include "registration/script_text.h"

// Nested blocks deeper than this fail with DISP_E_EXCEPTION: each level holds
// stack frames of its own, and no registry script nests anywhere near it.
constexpr unsigned kMaxBlockDepth = 64;

// "S", "D", "B" (case-insensitive): REG_SZ, REG_DWORD, REG_BINARY; REG_NONE if unknown.
DWORD LookUpValueType(const wchar_t* pszLetter);

// Applies the module's "REGISTRY" resource nResourceId with the "Module"
// replacement set to the module's full path.
HRESULT ApplyScriptResource(HMODULE hModule, WORD nResourceId, BOOL bRegister);
