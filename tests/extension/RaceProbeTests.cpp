// Built only with TARNWICK_RACE_PROBE: each test races on one model field, and
// the thread-sanitizer run must stop it with a report (scripts/tsan.sh
// --race-probe checks that). Never part of the suite.
#include "Fixtures.h"

namespace {

class RaceProbeTest : public ExtensionTest {
 protected:
  void Race(int field) {
    TestInstance instance(Library());
    auto race = reinterpret_cast<void (*)(Marrowkit::RunObject*, int)>(
        Library().Symbol("TarnwickTestRaceOnField"));
    ASSERT_NE(race, nullptr);
    race(&instance->Object(), field);
  }
};

}  // namespace

TEST_F(RaceProbeTest, TextField) { Race(0); }
TEST_F(RaceProbeTest, ListField) { Race(1); }
TEST_F(RaceProbeTest, SharedRecordField) { Race(2); }
