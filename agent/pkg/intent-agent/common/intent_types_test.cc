/*
 * Checks that routing by type sends an intent to one controller only. The helpers ask the filter
 * of each controller in a table whether it takes a given type, and the tests compare the takers
 * with what ControllerOf or a literal name says. Tables are passed in, so a test can add a row
 * without touching the built-in one.
 */
#include "agent/pkg/intent-agent/common/intent_types.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/intent-agent/adapter/intent.h"
#include "agent/pkg/intent-agent/adapter/testing/intents.h"

namespace agent::pkg::intent_agent::common {
namespace {

using adapter::testing::IntentOfType;

// The controllers `routes` names, the intent controller first.
std::vector<std::string> Controllers(std::span<const IntentRoute> routes) {
  // The intent controller has no row of its own in the table, so it is put in by hand.
  std::vector<std::string> out = {kIntentControllerName};
  for (const IntentRoute& r : routes) out.emplace_back(r.controller);
  return out;
}

// Which of `routes`' controllers take an intent of `type`.
std::vector<std::string> TakersOf(const std::string& type, std::span<const IntentRoute> routes) {
  std::vector<std::string> out;
  for (const std::string& c : Controllers(routes)) {
    if (IntentsOf(c, routes).create({IntentOfType(type)})) out.push_back(c);
  }
  return out;
}

TEST(IntentTypesTest, EveryTypeReachesExactlyTheControllerTheTableNames) {
  // None of these has a row, so all belong to the intent controller, including the empty type and
  // the lowercase spelling of a routed one.
  std::vector<std::string> types = {kDetachConfigType, "Namespace", "", "managedsecret"};
  for (const IntentRoute& r : kOwnControllers) types.emplace_back(r.type);
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    // Comparing the whole list catches a type with no taker as well as one with two.
    EXPECT_EQ(TakersOf(type, kOwnControllers),
              std::vector<std::string>{std::string(ControllerOf(type))});
  }
  // Literal names, because the loop above compares two readings of the same table and would not
  // notice a wrong row.
  EXPECT_EQ(ControllerOf(kManagedSecretType), kManagedSecretControllerName);
  EXPECT_EQ(ControllerOf(kRemoteResourceActionType), kRemoteResourceControllerName);
  EXPECT_EQ(ControllerOf(kDetachConfigType), kIntentControllerName);
}

TEST(IntentTypesTest, ARowAddedToTheTableLeavesTheIntentController) {
  std::vector<IntentRoute> routes(kOwnControllers.begin(), kOwnControllers.end());
  routes.push_back({"Widget", "widget-controller"});
  EXPECT_EQ(TakersOf("Widget", routes), std::vector<std::string>{"widget-controller"});
  EXPECT_EQ(TakersOf("Namespace", routes), std::vector<std::string>{kIntentControllerName});
  EXPECT_EQ(TakersOf(kManagedSecretType, routes),
            std::vector<std::string>{kManagedSecretControllerName});
  // Without the row, the intent controller takes it.
  EXPECT_EQ(TakersOf("Widget", kOwnControllers), std::vector<std::string>{kIntentControllerName});
}

TEST(IntentTypesTest, AControllerOutsideTheTableTakesNothingAndNoControllerTakesANonIntent) {
  // The default table has no row for this name, so its filter allows an empty list, even for a
  // type that matches the name.
  auto unknown = IntentsOf("widget-controller");
  EXPECT_FALSE(unknown.create({IntentOfType("Widget")}));
  EXPECT_FALSE(unknown.create({IntentOfType("Namespace")}));
  for (const std::string& c : Controllers(kOwnControllers)) {
    SCOPED_TRACE(c);
    auto p = IntentsOf(c);
    EXPECT_FALSE(p.create({std::make_shared<platform::kube::Unstructured>()}));
    // Updates are judged by the new object.
    EXPECT_EQ(p.update({IntentOfType("Namespace"), IntentOfType(kManagedSecretType)}),
              c == kManagedSecretControllerName);
  }
}

}  // namespace
}  // namespace agent::pkg::intent_agent::common
