#include "wizard/core/dfu_host.h"

namespace quenwick {

HostResult Probe(IControlTransfer&, IClock&) {
    HostResult r;
    r.eOutcome = Outcome::LinkFailed;
    r.strMessage = "Not built yet.";
    return r;
}
Outcome CheckFit(const DeviceReport&, const FirmwareImage&, std::string& strWhy) {
    strWhy = "Not built yet.";
    return Outcome::DoesNotFit;
}
HostResult Download(IControlTransfer& c, IClock& k, const FirmwareImage&, IHostEvents&) { return Probe(c, k); }
HostResult Detach(IControlTransfer& c, IClock& k, const DeviceReport&) { return Probe(c, k); }
std::string DescribeStatus(uint8_t) { return {}; }
const char* StateName(uint8_t) { return ""; }
bool ParseMemoryLayout(const std::string&, AlternateSetting&) { return false; }

}  // namespace quenwick
