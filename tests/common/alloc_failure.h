// Allocation failure on demand for tests of the out-of-memory paths: the n-th
// C++ allocation of the armed thread throws std::bad_alloc, and live
// allocations are counted to find leaks. A program gets this by linking
// test_alloc_failure, which replaces its operator new and delete.
#pragma once

// Arms the calling thread: its n-th allocation from now on fails.
void FailNthAllocation(long n);
// Disarms; true when the armed failure happened.
bool StopFailing();
// Blocks allocated by this program's operator new and not yet freed.
long LiveAllocations();
