#ifndef API_PKG_PROTO_SCHEMATEST_ROUTE_TABLE_H_
#define API_PKG_PROTO_SCHEMATEST_ROUTE_TABLE_H_

// Table-driven checks of an API package's compiled routes against their
// expected definitions and against the HTTP rules of the registered schema,
// shared by the packages' route tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/pkg/proto/schematest/descriptor_table.h"
#include "platform/httprule/pattern.h"
#include "platform/httprule/template.h"

namespace api::pkg::proto::schematest {

// One route: the method it binds (relative to its package), its compiled
// pattern and the definition the pattern must have.
struct RouteRow {
  std::string method;
  const platform::httprule::Pattern* pattern;
  std::vector<std::string> pool;
  std::vector<int> ops;
  std::string verb;
};

// Checks each row's pattern: its definition is the row's (version 1,
// final-colon option off), the HTTP rule of `package`.`method` derives to
// the same definition, which compiles, and the pattern's template is that
// rule's path.
inline void ExpectRoutesFollowSchema(const std::string& package,
                                     const std::vector<RouteRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    const std::string path = HttpPath(package + "." + row.method);
    const auto& def = row.pattern->def();
    EXPECT_EQ(def, platform::httprule::RouteDef(row.ops, row.pool, row.verb));
    auto derived = platform::httprule::DeriveFromTemplate(path);
    ASSERT_TRUE(derived.ok()) << derived.status().message();
    EXPECT_EQ(*derived, def);
    EXPECT_TRUE(platform::httprule::Pattern::Compile(*derived).ok());
    EXPECT_EQ(row.pattern->Template(), path);
  }
}

}  // namespace api::pkg::proto::schematest

#endif  // API_PKG_PROTO_SCHEMATEST_ROUTE_TABLE_H_
