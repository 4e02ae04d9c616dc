// HKEY_CLASSES_ROOT redirected, in this process, to a private, initially
// empty key of the current user for the object's lifetime: the shipped
// script can then be applied to an exact, clean tree.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include "base/own.h"

class PrivateClassesRoot {
public:
    static constexpr wchar_t kPath[] = L"Software\\PellarinTest\\ClassesRoot";
    PrivateClassesRoot() {
        RegDeleteTreeW(HKEY_CURRENT_USER, kPath);
        RegCreateKeyExW(HKEY_CURRENT_USER, kPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, m_key.put(), nullptr);
        EXPECT_EQ(RegOverridePredefKey(HKEY_CLASSES_ROOT, m_key.get()), 0);
    }
    ~PrivateClassesRoot() { RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr); }
    PrivateClassesRoot(const PrivateClassesRoot&) = delete;
    PrivateClassesRoot& operator=(const PrivateClassesRoot&) = delete;

private:
    UniqueHKey m_key;
};
