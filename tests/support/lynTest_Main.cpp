// Test entry point: the test's initial thread is the library's main thread, so tests that
// dispatch to the main thread drive it with ProcessMainThreadQueue().
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
