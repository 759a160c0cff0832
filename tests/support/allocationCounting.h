/*
 * Tallies calls to the global operator new on a single thread, through two thread-local variables
 * shared by a scope object and a set of replacement operators. While an AllocationCounter lives,
 * its thread's flag is on, and each pass through the replaced operator new adds one to that
 * thread's total, which count() reads. The operators come from the macro at the end, so including
 * the header alone replaces nothing and the total stays at 0. A test should therefore check
 * isInstalled() before it relies on a count of zero.
 */
#pragma once

// Counting the allocations of one thread, for the tests that show that
// audio-thread code allocates nothing. It needs the global operator new
// replaced, which a program may do only once: exactly one source file of a
// test program expands GRAVELUME_TEST_COUNTING_OPERATOR_NEW() at global scope.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace testSupport
{

// Being inline, this is one variable per thread for the whole program, so a counter in one source
// file and the operators expanded in another see the same flag. The constant initialiser means
// that operator new can read it without any run-time set-up, even on a thread that has just
// started.
inline thread_local bool countingAllocations = false;
// A running total of calls: freeing memory does not lower it, and a direct std::malloc does not
// raise it.
inline thread_local std::size_t allocationCount = 0;

// Counts the allocations made on the constructing thread while it lives.
class AllocationCounter
{
public:
    // Use one counter at a time on a thread: a second one would reset the total of the first, and
    // its destructor would switch counting off for both.
    AllocationCounter()
    {
        // The total outlives the counter that made it, so it has to be cleared here or the
        // previous counter's allocations would be included.
        allocationCount = 0;
        countingAllocations = true;
    }
    ~AllocationCounter() { countingAllocations = false; }
    // Not copyable, because the destruction of a copy would end the counting while the original
    // still lives.
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Reads the total of the calling thread, so call it on the thread that constructed the
    // counter.
    std::size_t count() const { return allocationCount; }

    // False when the program lacks the replaced operator new: every count
    // would then be 0, whatever the code under test does.
    static bool isInstalled()
    {
        // Both variables are saved and put back, so the probe can run while a counter is alive
        // without disturbing it.
        const bool wasCounting = countingAllocations;
        const std::size_t before = allocationCount;
        // Counting must be on for the probe, as there may be no live counter to have enabled it.
        countingAllocations = true;
        ::operator delete(::operator new(1)); // a direct call: never elided
        // Compared with the saved total, not with 0, since the total is not reset here. With 5
        // counted before, the replaced operator makes it 6 and the result is true; with the
        // library's operator it stays 5 and the result is false.
        const bool counted = allocationCount != before;
        countingAllocations = wasCounting;
        // Takes the probe's own allocation out again, so 6 goes back to 5.
        allocationCount = before;
        return counted;
    }
};

} // namespace testSupport

// Every form here allocates with std::malloc and frees with std::free, so any new and delete among
// them match. The array forms forward to the single-object ones and so count once, not twice. A
// request of 0 bytes becomes 1, because malloc(0) may return null, which the throwing form would
// report as std::bad_alloc. The count rises before malloc runs, so a failed attempt is counted
// too.
#define GRAVELUME_TEST_COUNTING_OPERATOR_NEW()                                                               \
    void* operator new(std::size_t size)                                                                     \
    {                                                                                                        \
        if (testSupport::countingAllocations)                                                                \
            ++testSupport::allocationCount;                                                                  \
        if (void* p = std::malloc(size == 0 ? 1 : size))                                                     \
            return p;                                                                                        \
        throw std::bad_alloc();                                                                              \
    }                                                                                                        \
    void* operator new[](std::size_t size)                                                                   \
    {                                                                                                        \
        return operator new(size);                                                                           \
    }                                                                                                        \
    /* The nothrow forms too (std::stable_sort's buffer uses them): left to the   */                      \
    /* library, they would be freed by the replaced delete below.                 */                      \
    void* operator new(std::size_t size, const std::nothrow_t&) noexcept                                     \
    {                                                                                                        \
        if (testSupport::countingAllocations)                                                                \
            ++testSupport::allocationCount;                                                                  \
        return std::malloc(size == 0 ? 1 : size);                                                            \
    }                                                                                                        \
    void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept                               \
    {                                                                                                        \
        return operator new(size, tag);                                                                      \
    }                                                                                                        \
    void operator delete(void* p, const std::nothrow_t&) noexcept                                            \
    {                                                                                                        \
        std::free(p);                                                                                        \
    }                                                                                                        \
    void operator delete[](void* p, const std::nothrow_t&) noexcept                                          \
    {                                                                                                        \
        std::free(p);                                                                                        \
    }                                                                                                        \
    void operator delete(void* p) noexcept                                                                   \
    {                                                                                                        \
        std::free(p);                                                                                        \
    }                                                                                                        \
    void operator delete[](void* p) noexcept                                                                 \
    {                                                                                                        \
        std::free(p);                                                                                        \
    }                                                                                                        \
    void operator delete(void* p, std::size_t) noexcept                                                      \
    {                                                                                                        \
        std::free(p);                                                                                        \
    }                                                                                                        \
    void operator delete[](void* p, std::size_t) noexcept                                                    \
    {                                                                                                        \
        std::free(p);                                                                                        \
    }
