// The player simulator keeps the habits of a plugged MTP player's responder,
// refuses unknown ones, and refuses habits for a mass-storage player.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mtp/sim/sim_responder.h"
#include "tools/kelva-sim/simulator.h"

namespace kelva {
namespace {

class SimHabitsPlug : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelva-simhabits-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(SimHabitsPlug, HabitsAreKeptWithTheMtpPlayer) {
  struct Case {
    const char* name;
    bool mtp;
    const char* habits;
    bool plugged;
  };
  const Case cases[] = {
      {"MTP, two habits", true, "storage-zero-refused,deadlock=1007", true},
      {"MTP, no habits", true, "", true},
      {"MTP, unknown habit", true, "storage-zero-refused,sleepy", false},
      {"mass storage with habits", false, "late-handles", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::PlugOptions o;
    o.mtp = c.mtp;
    o.mtpHabits = c.habits;
    std::string error;
    EXPECT_EQ(sim::plug(root_, o, &error) == 0, c.plugged) << error;
    if (!c.plugged) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(sim::status(root_), "no simulated player\n");  // nothing left half-plugged
      continue;
    }
    EXPECT_EQ(sim::mtpHabits(root_), c.habits);
    mtp::sim::SimHabits h;
    EXPECT_TRUE(mtp::sim::parseSimHabits(sim::mtpHabits(root_), &h, &error));
    ASSERT_EQ(sim::unplug(root_, &error), 0) << error;
    EXPECT_EQ(sim::mtpHabits(root_), "");
  }
}

}  // namespace
}  // namespace kelva

#endif
