// The replacement operator new and delete behind alloc_failure.h. They live in
// a library of their own: a program gets them by linking it, never by
// including a header.
#include "common/alloc_failure.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_nLive{0};
long g_nFailCountdown = 0;
DWORD g_dwArmedThread = 0;
bool g_bFailed = false;

// Each block carries a mark in front, so that blocks that another module
// allocated (the engine's strings) are freed without being counted.
constexpr std::size_t kMarkSize = 16;
constexpr unsigned long long kMark = 0x5045'4C4C'4152'494EULL;
}  // namespace

void FailNthAllocation(long n) {
    g_bFailed = false;
    g_dwArmedThread = GetCurrentThreadId();
    g_nFailCountdown = n;
}

bool StopFailing() {
    g_nFailCountdown = 0;
    return g_bFailed;
}

long LiveAllocations() { return g_nLive.load(); }

void* operator new(std::size_t n) {
    if (g_nFailCountdown > 0 && GetCurrentThreadId() == g_dwArmedThread && --g_nFailCountdown == 0) {
        g_bFailed = true;
        throw std::bad_alloc();
    }
    char* p = static_cast<char*>(std::malloc(n + kMarkSize));
    if (!p) throw std::bad_alloc();
    *reinterpret_cast<unsigned long long*>(p) = kMark;
    ++g_nLive;
    return p + kMarkSize;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
    if (!p) return;
    char* pBlock = static_cast<char*>(p) - kMarkSize;
    if (*reinterpret_cast<unsigned long long*>(pBlock) != kMark) {
        std::free(p);
        return;
    }
    *reinterpret_cast<unsigned long long*>(pBlock) = 0;
    --g_nLive;
    std::free(pBlock);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
