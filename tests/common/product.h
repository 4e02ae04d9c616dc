// The product's identifiers as the tests use them: the GUIDs and their texts
// from src/resources/guids.h, the resource IDs from resource_ids.h, and the
// registry text of any GUID.
#pragma once

#include <windows.h>

#include <string>

#include "resources/guids.h"
#include "resources/resource_ids.h"

// "{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}": the form the registry and
// StringFromGUID2 use.
std::wstring GuidText(REFGUID guid);
