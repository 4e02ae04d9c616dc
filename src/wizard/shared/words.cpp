/*
 * Words for numbers and targets. Grouped puts a comma before each group of three digits from the
 * right, and Bytes adds the singular or plural unit. TargetName names a serial port; any other
 * link reads as USB, with a serial number and a location added only when given.
 */
#include "wizard/shared/words.h"

namespace quenwick {

std::wstring Grouped(uint64_t n) {
    std::wstring s = std::to_wstring(n);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), L",");
    return s;
}
std::wstring Bytes(uint64_t n) { return Grouped(n) + (n == 1 ? L" byte" : L" bytes"); }

std::wstring TargetName(Link eLink, const std::wstring& strTarget, const std::wstring& strSerial,
                        const std::wstring& strLocation) {
    if (eLink == Link::Serial) return strTarget + L" (serial port)";
    std::wstring s = strTarget + L" (USB";
    if (!strSerial.empty()) s += L", serial number " + strSerial;
    if (!strLocation.empty()) s += L", at " + strLocation;
    return s + L")";
}

}  // namespace quenwick
