// Registry links (keys made with REG_OPTION_CREATE_LINK) for the script
// tests: making them, reading them back, a dump that shows a link as a link
// instead of following it, and a cleanup that never follows one (the
// system's RegDeleteTreeW does, and would delete the link's target).
#pragma once

#include <windows.h>

#include <string>

// The kernel's name of HKEY_CURRENT_USER\path ("\Registry\User\<SID>\path"):
// what a link's SymbolicLinkValue holds.
std::wstring CurrentUserObjectName(const std::wstring& path);

// Makes HKCU\path a link to HKCU\targetPath; false on failure.
bool MakeCurrentUserLink(const std::wstring& path, const std::wstring& targetPath);
// The SymbolicLinkValue of the link HKCU\path; empty when it is no link or missing.
std::wstring LinkTarget(const std::wstring& path);

// Everything below HKCU\path as RegistryText writes it (common/registry.h),
// except that a link is one line "NAME=>TARGET" and is not followed, so that
// a dump never leaves the tree and never loops. "<none>" without the key.
std::wstring LinkAwareText(const std::wstring& path);

// Deletes HKCU\path with everything below it; links go as links.
void DeleteTreeKeepingTargets(const std::wstring& path);
