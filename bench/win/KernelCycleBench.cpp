// This file contains the Windows figure: the library's cycle against the
// kernel's own named-mutex cycle through kernel32 (create, wait, release,
// close) on the same name, in alternating batches so that drift hits both.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <TQUtilities/TQUtilities.h>

#include "BenchStats.h"

namespace {

using tqbench::Json;

double frequency = 1;

double nowNs()
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1e9 / frequency;
}

bool kernelCycle(const wchar_t *name)
{
    HANDLE handle = CreateMutexW(nullptr, FALSE, name);
    if (handle == nullptr)
        return false;
    bool owned = WaitForSingleObject(handle, 2000) == WAIT_OBJECT_0;
    if (owned)
        ReleaseMutex(handle);
    CloseHandle(handle);
    return owned;
}

bool libraryCycle(const wchar_t *name)
{
    TQMutexHandle handle = nullptr;
    if (!TQLocalDatabaseRetain(name, &handle))
        return false;
    TQLocalDatabaseRelease(handle);
    return true;
}

// A directory of this run under the user's temporary directory; the library's
// preferences and system-log entries are sent there before its first call.
std::wstring prepareEnvironment(std::wstring &store)
{
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH)
        return L"";
    std::wstring dir = std::wstring(base) + L"tqbench-win-" + std::to_wstring(GetCurrentProcessId());
    std::wstring prefs = dir + L"\\preferences";
    if (!CreateDirectoryW(dir.c_str(), nullptr) || !CreateDirectoryW(prefs.c_str(), nullptr))
        return L"";
    store = dir + L"\\store.jsonl";
    _wputenv((L"ULVAKIT_PREFERENCES_DIR=" + prefs).c_str());
    _wputenv((L"KESTRUM_STORE=" + store).c_str());
    return dir;
}

void removeRun(const std::wstring &dir, const std::wstring &store)
{
    DeleteFileW(store.c_str());
    RemoveDirectoryW((dir + L"\\preferences").c_str());
    RemoveDirectoryW(dir.c_str());
}

long long fileSize(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

int main(int argc, char **argv)
{
    double maxSeconds = 20;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--seconds=", 0) == 0)
            maxSeconds = std::atof(argv[i] + 10);

    LARGE_INTEGER counterFrequency;
    QueryPerformanceFrequency(&counterFrequency);
    frequency = static_cast<double>(counterFrequency.QuadPart);

    std::wstring store;
    std::wstring dir = prepareEnvironment(store);
    if (dir.empty()) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    std::wstring name = L"tqbench-" + std::to_wstring(GetCurrentProcessId()) + L"-win-0";

    // Warm both paths; the library resolves its log level here.
    for (int i = 0; i < 20; ++i) {
        if (!kernelCycle(name.c_str()) || !libraryCycle(name.c_str())) {
            std::fprintf(stderr, "a warm-up cycle failed\n");
            removeRun(dir, store);
            return 1;
        }
    }
    long long storeBytes = fileSize(store);

    const int batch = 25;
    std::vector<double> kernel;
    std::vector<double> library;
    double start = tqbench::monotonicSeconds();
    double previousKernel = -1;
    double previousLibrary = -1;
    int settled = 0;
    int rounds = 0;
    bool stable = false;
    bool failed = false;
    while (!failed) {
        for (int pair = 0; pair < 8; ++pair) {
            for (int i = 0; i < batch; ++i) {
                double before = nowNs();
                failed |= !kernelCycle(name.c_str());
                kernel.push_back(nowNs() - before);
            }
            for (int i = 0; i < batch; ++i) {
                double before = nowNs();
                failed |= !libraryCycle(name.c_str());
                library.push_back(nowNs() - before);
            }
        }
        ++rounds;
        double kernelMedian = tqbench::median(kernel);
        double libraryMedian = tqbench::median(library);
        bool kernelSettled = previousKernel > 0 && std::abs(kernelMedian - previousKernel) <= 0.01 * previousKernel;
        bool librarySettled =
            previousLibrary > 0 && std::abs(libraryMedian - previousLibrary) <= 0.01 * previousLibrary;
        settled = kernelSettled && librarySettled ? settled + 1 : 0;
        previousKernel = kernelMedian;
        previousLibrary = libraryMedian;
        if (rounds >= 4 && settled >= 2) {
            stable = true;
            break;
        }
        if (tqbench::monotonicSeconds() - start > maxSeconds)
            break;
    }
    double seconds = tqbench::monotonicSeconds() - start;
    tqbench::Summary kernelSummary = tqbench::summarize(kernel);
    tqbench::Summary librarySummary = tqbench::summarize(library);
    for (tqbench::Summary *summary : {&kernelSummary, &librarySummary}) {
        summary->rounds = rounds;
        summary->stable = stable;
        summary->seconds = seconds;
    }

    Json out;
    out.field("program", "windows")
        .field("ok", !failed)
        .field("kernel32CycleNs", kernelSummary)
        .field("libraryCycleNs", librarySummary)
        .field("logStoreBytesAfterWarmup", storeBytes)
        .field("logStoreGrewDuringTiming", fileSize(store) != storeBytes);
    std::printf("%s\n", out.str().c_str());
    removeRun(dir, store);
    return failed ? 1 : 0;
}
