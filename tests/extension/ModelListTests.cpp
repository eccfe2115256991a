// Replies that publish into the model's shared lists on worker threads while
// the host's thread reads the same list through its expression, doing nothing
// else that could order the two: the thread-sanitizer run reports a publish
// that leaves the model's lock.
//
// The project list has no row: only the replies of the login and of the
// project-list refresh change it, and the host's thread waits for both, so no
// reply lands while the game reads it (RaceProbeTest.ListField shows that a
// race on it would be reported).
#include "ObjectFixture.h"

class ModelListTest : public ObjectTest {
 protected:
  struct Race {
    const char* list;
    int seamList;  // the list as TarnwickTestListLengthOffTheLock numbers it
    // Sends the request whose reply publishes into the list; returns once it is sent.
    std::function<void(TestInstance&)> send;
    std::function<int(TestInstance&)> read;  // the host's read of the list, by its ACE
    int landed;                              // what the read answers once the reply is in
  };

  std::vector<Race> Races() {
    return {
        {"buckets", 0,
         [this](TestInstance& i) {
           service_->AddBucket("alpha-1", "late-one");
           i->Action(ace::Bucket_SelectByName, {u"late-one"});
         },
         [](TestInstance& i) { return i->ExpressionInt(ace::Project_BucketCount); }, 3},
        {"lifecycle rules", 1,
         [](TestInstance& i) { i->Action(ace::LifecycleRule_Add, {30, u"", 0, -1, u"", u"Delete"}); },
         [](TestInstance& i) { return i->ExpressionInt(ace::Bucket_LifecycleRuleCount); }, 1},
        {"objects", 2, [](TestInstance& i) { i->Action(ace::Object_CreateFromText, {u"new", u"n"}); },
         [](TestInstance& i) { return i->ExpressionInt(ace::Bucket_ObjectCount); }, 2},
        {"metadata", 3, [](TestInstance& i) { i->Action(ace::Object_SetMetadata, {u"k", u"v"}); },
         [](TestInstance& i) { return i->ExpressionText(ace::Object_Metadata, {u"k"}).empty() ? 0 : 1; }, 1},
    };
  }

  // Sends the row's request, then reads with `read` until the reply is in.
  void Run(const Race& race, const std::function<int(TestInstance&)>& read) {
    SCOPED_TRACE(race.list);
    TestInstance instance(Library());
    PrepareWithObject(instance, u"obj", u"content");
    race.send(instance);
    bool landed = false;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !landed && std::chrono::steady_clock::now() < end;)
      landed = read(instance) == race.landed;
    EXPECT_TRUE(landed);
    EXPECT_EQ(race.read(instance), race.landed);
    EXPECT_EQ(instance.TakeErrors(), std::vector<ReportedError>{});
  }
};

TEST_F(ModelListTest, RepliesPublishWhileTheHostReadsEachList) {
  for (const Race& race : Races()) Run(race, race.read);
}

#ifdef TARNWICK_RACE_PROBE
// Built only with TARNWICK_RACE_PROBE (scripts/tsan.sh --race-probe): the
// same replies, read by the host with no lock. Each must be reported, which
// shows that the rows above overlap a publish with the host's reads.
class ModelListProbeTest : public ModelListTest {
 protected:
  void Probe(int seamList) {
    auto lengthOffTheLock = reinterpret_cast<int (*)(Marrowkit::RunObject*, int)>(
        Library().Symbol("TarnwickTestListLengthOffTheLock"));
    ASSERT_NE(lengthOffTheLock, nullptr);
    for (const Race& race : Races())
      if (race.seamList == seamList)
        Run(race, [&](TestInstance& i) { return lengthOffTheLock(&i->Object(), seamList); });
  }
};

TEST_F(ModelListProbeTest, Buckets) { Probe(0); }
TEST_F(ModelListProbeTest, LifecycleRules) { Probe(1); }
TEST_F(ModelListProbeTest, Objects) { Probe(2); }
TEST_F(ModelListProbeTest, Metadata) { Probe(3); }
#endif
