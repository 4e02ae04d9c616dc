// Bounded waits in real time: a deadline, and a condition polled until it
// holds or the time runs out. Header-only, so that the small helper programs
// (the window probes) use it without the kit's library.
#pragma once

#include <windows.h>

// A point in time some milliseconds from when it is made, on the system's
// monotonic tick count.
class Deadline {
public:
    explicit Deadline(ULONGLONG nMs) : m_start(GetTickCount64()), m_end(m_start + nMs) {}
    bool Passed() const { return GetTickCount64() >= m_end; }
    // Milliseconds since the deadline was made.
    ULONGLONG Elapsed() const { return GetTickCount64() - m_start; }

private:
    ULONGLONG m_start;
    ULONGLONG m_end;
};

// Polls the condition every 50 ms for up to ms milliseconds; true as soon as
// it holds, false when it still does not once the time is up (it is asked one
// last time then).
template <class F>
bool WaitFor(F condition, DWORD ms) {
    for (Deadline deadline(ms); !deadline.Passed(); Sleep(50))
        if (condition()) return true;
    return condition();
}
