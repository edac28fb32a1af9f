// The one World of a test program that runs the shipped binary: made
// before the program's first test and torn down after its last, as a
// googletest global environment, so that every test of the program runs in
// the same private network.
#ifndef TESTING_WORLD_ENVIRONMENT_H_
#define TESTING_WORLD_ENVIRONMENT_H_

#include <gtest/gtest.h>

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

}  // namespace testing_support

#endif  // TESTING_WORLD_ENVIRONMENT_H_
