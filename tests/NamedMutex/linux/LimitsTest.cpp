// The limits of a wait: its clock and the recursion count.

#include "PosixTesting.h"

// Drives two limits of mx::wait on real objects: a timed wait on a mutex held by a HolderThread
// must last at least its timeout, and a recursion count at its maximum must fail the wait. The
// second test reaches that count through its own mapping of the object's file, so it depends on
// the layout constants and glibc's mutex fields.
TEST(NamedMutexLimits, AWaitTimesOutOnTheMonotonicClock)
{
    ScopedHandle handle(mx::create(false, uniqueName("monotonic").c_str()));
    HolderThread holder(handle.get());
    for (std::uint32_t timeout : {25u, 120u}) {
        SCOPED_TRACE(timeout);
        struct timespec start, end;
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        EXPECT_EQ(mx::wait(handle.get(), timeout), NM_WAIT_TIMEOUT);
        ::clock_gettime(CLOCK_MONOTONIC, &end);
        // Signed arithmetic copes with tv_nsec going backwards: from 1 s 990000000 ns to 2 s
        // 15000000 ns it gives 1000000000 - 975000000 = 25000000 ns.
        long long elapsedNs = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
        EXPECT_GE(elapsedNs, static_cast<long long>(timeout) * 1000000LL);
    }
}

TEST(NamedMutexLimits, ARecursionCountAtItsLimitFailsTheWaitAndChangesNothing)
{
    std::u16string name = uniqueName("limit");
    ScopedHandle handle(mx::create(false, name.c_str()));
    ASSERT_EQ(mx::wait(handle.get(), 0), NM_WAIT_OBJECT_0);
    // A second view of the object, to put the count where 2^32 - 1
    // acquisitions would; glibc keeps it in __data.__count.
    int fd = ::open(localPath(name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void *view = ::mmap(nullptr, namedmutex::kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(view, MAP_FAILED);
    auto *mutex = reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(view) + namedmutex::kMutexOffset);
    ASSERT_EQ(mutex->__data.__count, 1u);
    mutex->__data.__count = UINT_MAX;
    for (std::uint32_t timeout : {0u, 50u, NM_INFINITE}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(mx::wait(handle.get(), timeout), NM_WAIT_FAILED);
        EXPECT_EQ(mx::lastError(), NM_ERROR_TOO_MANY_POSTS);
    }
    EXPECT_EQ(mutex->__data.__count, UINT_MAX);
    EXPECT_EQ(waitOnAnotherThread(handle.get(), 0), NM_WAIT_TIMEOUT);
    // Back to the one real acquisition, so that the first release below frees the mutex and the
    // second fails.
    mutex->__data.__count = 1;
    ::munmap(view, namedmutex::kObjectSize);
    EXPECT_TRUE(mx::release(handle.get()));
    EXPECT_FALSE(mx::release(handle.get()));
    EXPECT_EQ(waitOnAnotherThread(handle.get(), 0), NM_WAIT_OBJECT_0);
}
