// The one World of a test program that runs the shipped binary: made
// before the program's first test and torn down after its last, as a
// googletest global environment, so that every test of the program runs in
// the same private network. WorldTest is the fixture of those tests.
#ifndef TESTING_WORLD_ENVIRONMENT_H_
#define TESTING_WORLD_ENVIRONMENT_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/world.h"

namespace testing_support {

// Register one with ::testing::AddGlobalTestEnvironment before the tests
// run (at namespace scope). While they run, `world` is the World, or null
// when it could not be made, with the reason in `error`.
class WorldEnvironment : public ::testing::Environment {
 public:
  WorldEnvironment(World*& world, std::string& error) : world_(world), error_(error) {}

  void SetUp() override {
    auto created = World::Create();
    if (!created) {
      error_ = created.error().text;
      return;
    }
    world_ = created->release();
  }
  void TearDown() override {
    delete world_;
    world_ = nullptr;
  }

 private:
  World*& world_;
  std::string& error_;
};

// A test in the World of a WorldEnvironment, with the API stand-in and the
// echo stand-in running, and the IPv6 echo stand-in too if asked. Without
// the World the test is skipped, or fails when CI is set in the
// environment. SetUp and TearDown are its own: a fixture puts its own
// preparation in SetUpTest, which runs only once the stand-ins are up (so
// it need not check for a skip or a failure first), and its own clean-up
// in TearDownTest, which runs before the stand-ins stop, whether or not the
// World is there.
class WorldTest : public ::testing::Test {
 protected:
  enum class Echo6 { kNo, kYes };

  // `world` and `error` are those given to the program's WorldEnvironment.
  WorldTest(World* const& world, const std::string& error, Echo6 echo6)
      : world_(world), error_(error), echo6_(echo6) {}

  virtual void SetUpTest() {}
  virtual void TearDownTest() {}

 private:
  void SetUp() final {
    if (world_ == nullptr) {
      // CI runs as root, where the namespaces are always available.
      if (std::getenv("CI") != nullptr) {
        FAIL() << "cannot build the private network: " << error_;
      }
      GTEST_SKIP() << "cannot build the private network: " << error_;
    }
    ASSERT_TRUE(world_->StartApi()) << "API stand-in did not start";
    ASSERT_TRUE(world_->StartEcho()) << "echo stand-in did not start";
    if (echo6_ == Echo6::kYes) {
      ASSERT_TRUE(world_->StartEcho6()) << "IPv6 echo stand-in did not start";
    }
    SetUpTest();
  }

  void TearDown() final {
    TearDownTest();
    if (world_ == nullptr) return;
    world_->StopApi();
    world_->StopEcho();
    if (echo6_ == Echo6::kYes) world_->StopEcho6();
  }

  World* const& world_;
  const std::string& error_;
  const Echo6 echo6_;
};

}  // namespace testing_support

#endif  // TESTING_WORLD_ENVIRONMENT_H_
