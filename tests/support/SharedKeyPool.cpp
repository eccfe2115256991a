// Nearly every test starts local storage services, and their RSA keys are
// nearly all of a test's work on i386. CTest runs each test in a process of
// its own, so the test programs share the service's key pool through one
// folder of the build tree (a setting given to the process wins).
#include <cstdlib>

namespace {

const bool kKeyPoolShared = [] {
  ::setenv("TARNWICK_STORAGE_KEY_POOL", TARNWICK_TEST_KEY_POOL, 0);
  return true;
}();

}  // namespace
