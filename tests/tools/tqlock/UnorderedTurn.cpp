// Links into tqlock-unordered, a deliberately broken tqlock for the kill
// table's own check: every lock of a turn file "succeeds" at once, so that a
// killed holder's processes no longer keep the next taker's command waiting.
// Run the table against it by hand (in build/native/bin):
//   TQLOCK_UNDER_TEST=$PWD/tqlock-unordered ./TQLockTests --gtest_filter='Ways/*'
extern "C" int __wrap_flock(int, int)
{
    return 0;
}
