/*
 * Runs one whole operation on a device through a host Session built over the caller's transfer and
 * clock: reading its descriptors, writing an image, reading its memory, comparing it with an
 * image, or asking it to switch to DFU mode. Each operation calls the session's steps in a fixed
 * order. The steps signal failure by throwing Stop, and each entry point catches it and turns it
 * into the HostResult's outcome, message and device status. Stopped also copies what the session
 * had done by then, such as whether the device was changed and where it was left.
 */
#include "wizard/core/dfu_host.h"

#include "wizard/core/host_session.h"

namespace quenwick {

using namespace host;

namespace {

// Only the outcome, message and status come from the stop; the caller fills every other field
// first.
HostResult Finish(HostResult r, const Stop& stop) {
    r.eOutcome = stop.eOutcome;
    r.strMessage = stop.strMessage;
    r.nDeviceStatus = stop.nStatus;
    return r;
}

// Where a written device is left, as the end of a sentence.
std::string EndSentence(DeviceEnd eEnd) {
    // Ready adds nothing, and the sentence ends with a plain full stop.
    switch (eEnd) {
    case DeviceEnd::Ready: break;
    case DeviceEnd::Restarts: return ". The device restarts to run it.";
    case DeviceEnd::WaitsForReset: return ". The device waits to be restarted before it runs the new firmware.";
    case DeviceEnd::StaysInDfuMode:
        return ". The device stays in DFU mode and does not run the new firmware yet: disconnect it and "
               "reconnect it (or press its reset button) to start it.";
    }
    return ".";
}

// The sentence for a download that went through: what was checked, and
// where the device is left.
std::string DoneMessage(const HostResult& r, bool bDfuSe) {
    // Clauses are chosen in order: a read-back first, then a device that cannot upload, then a
    // DfuSe image with memory that cannot be read, and last a plain device that leaves DFU mode.
    std::string s = "The firmware was downloaded";
    if (r.bReadBack) s += ", read back and found equal";
    else if (!r.device.CanUpload()) s += "; the device cannot give its memory back, so it was not read back and compared";
    else if (bDfuSe) s += "; parts of the device's memory cannot be read, so they were not compared";
    else s += "; the device does not stay in DFU mode to be read, so it was not read back and compared";
    return s + EndSentence(r.eEnd);
}

// The device's descriptors; a device running its application cannot be used yet.
void Arrive(Session& session, HostResult& r) {
    session.ReadDescriptors();
    r.device = session.m_device;
    // A device running its application ends the run as NotFound; Detach is the call that asks it
    // to switch.
    if (session.m_device.bRuntimeMode)
        throw Stop{Outcome::NotFound, "The device is running its application, not DFU; "
                                      "it must be switched to DFU mode first."};
}

// The result of a run that stopped. A skipped check still says where the
// device was left.
HostResult Stopped(HostResult r, const Session& session, const Stop& stop) {
    // The session's state is taken at the moment of the stop, so a download that stopped after
    // writing still reports bChanged and where the device was left.
    r.device = session.m_device;
    r.bComplete = session.m_bComplete;
    r.bChanged = session.Changed();
    r.bKept = session.m_bKept;
    r.bCheckSkipped = session.m_bCheckSkipped;
    r.eEnd = session.m_end;
    r = Finish(r, stop);
    // A cancel during the check replaces the stop's message, because the firmware is already on
    // the device and only the comparison was left out.
    if (r.bCheckSkipped && r.eOutcome == Outcome::Cancelled)
        r.strMessage = "The check was skipped: the firmware was written, but not read back and compared with the "
                       "file" + EndSentence(r.eEnd);
    return r;
}

}  // namespace

HostResult Probe(IControlTransfer& control, IClock& clock) {
    // With no events, the session reports no progress. A stop keeps whatever descriptors were
    // read.
    Session session(control, clock, nullptr);
    HostResult r;
    try {
        session.ReadDescriptors();
    } catch (const Stop& stop) {
        r.device = session.m_device;
        return Finish(r, stop);
    }
    r.device = session.m_device;
    r.strMessage = "Found " + DescribeDevice(r.device) + ", DFU version " +
                   Hex4(r.device.nDfuVersion) + ", transfer size " + std::to_string(r.device.nTransferSize) + " bytes.";
    return r;
}

HostResult Download(IControlTransfer& control, IClock& clock, const FirmwareImage& image, IHostEvents& events,
                    IBackupKeeper* pKeeper) {
    Session session(control, clock, &events);
    HostResult r;
    try {
        // An empty image is refused before the device is touched.
        if (ImageBytes(image) == 0) throw Stop{Outcome::Refused, "The file holds no firmware to download."};
        Arrive(session, r);
        std::string why;
        // The fit is checked before Normalise and before anything is kept or written.
        if (CheckFit(session.m_device, image, why) != Outcome::Done) throw Stop{Outcome::DoesNotFit, why};
        session.Normalise();
        // The keeper runs before either download, so the copy of what will be erased is made
        // first.
        if (pKeeper) session.KeepErased(image, *pKeeper);
        if (image.bDfuSe) session.DownloadDfuSe(image, r.bReadBack);
        else session.DownloadPlain(image, r.bReadBack);
    } catch (const Stop& stop) {
        return Stopped(r, session, stop);
    }
    // Reached only when no Stop was thrown, so the whole image was written.
    r.eOutcome = Outcome::Done;
    r.bComplete = true;
    r.bChanged = true;
    r.bKept = session.m_bKept;
    r.eEnd = session.m_end;
    r.strMessage = DoneMessage(r, image.bDfuSe);
    return r;
}

HostResult ReadDevice(IControlTransfer& control, IClock& clock, IHostEvents& events, FirmwareImage& memory,
                      int nPlainAlternate) {
    Session session(control, clock, &events);
    session.m_strWork = "reading";
    HostResult r;
    // memory is cleared at the start and again on any stop, so the caller never sees a partial
    // read.
    memory = FirmwareImage();
    try {
        Arrive(session, r);
        const DeviceReport& d = session.m_device;
        if (!d.CanUpload())
            throw Stop{Outcome::NotKept, NotKeptMessage("The device cannot give its memory back (it does not upload)")};
        if (d.nTransferSize == 0)
            throw Stop{Outcome::DoesNotFit, "The device gives a transfer size of 0 bytes, so nothing can be read."};
        FirmwareImage wanted;
        // wanted carries only the alternate choice, so CheckPlainAlternate can judge it as it
        // judges a download's image.
        wanted.nPlainAlternate = nPlainAlternate;
        std::string why;
        // Only a plain device needs its alternate checked; DfuSe devices skip this check.
        if (!d.IsDfuSe() && !CheckPlainAlternate(d, wanted, why)) throw Stop{Outcome::DoesNotFit, why};
        session.Normalise();
        session.ReadAll(memory, nPlainAlternate);
    } catch (const Stop& stop) {
        memory = FirmwareImage();
        return Stopped(r, session, stop);
    }
    r.strMessage = "Read " + std::to_string(ImageBytes(memory)) + " bytes of the device's memory.";
    return r;
}

HostResult Verify(IControlTransfer& control, IClock& clock, const FirmwareImage& image, IHostEvents& events) {
    Session session(control, clock, &events);
    session.m_strWork = "comparison";
    HostResult r;
    try {
        if (ImageBytes(image) == 0) throw Stop{Outcome::Refused, "The file holds no firmware to compare."};
        Arrive(session, r);
        std::string why;
        // CheckReadFit, not CheckFit, decides whether the image can be compared.
        if (CheckReadFit(session.m_device, image, why) != Outcome::Done) throw Stop{Outcome::DoesNotFit, why};
        session.Normalise();
        session.Compare(image);
    } catch (const Stop& stop) {
        return Stopped(r, session, stop);
    }
    // bReadBack records that the comparison was made and found equal.
    r.bReadBack = true;
    r.strMessage = "The device holds what the file holds: read where the file has data and found equal. Nothing on "
                   "the device was changed.";
    return r;
}

HostResult Detach(IControlTransfer& control, IClock& clock, const DeviceReport& device) {
    Session session(control, clock, nullptr);
    // No descriptors are read: the caller's report is used as it stands.
    session.m_device = device;
    HostResult r;
    r.device = device;
    try {
        session.Detach();
    } catch (const Stop& stop) {
        return Finish(r, stop);
    }
    r.strMessage = "The device was asked to switch to DFU mode.";
    return r;
}

}  // namespace quenwick
