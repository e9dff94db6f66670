#ifndef API_PKG_PROTO_SCHEMATEST_BYTES_H_
#define API_PKG_PROTO_SCHEMATEST_BYTES_H_

// Hand-written wire bytes for golden encoding tests.

#include <initializer_list>
#include <string>

namespace api::pkg::proto::schematest {

// The bytes `b`, each given as a number or a character.
inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace api::pkg::proto::schematest

#endif  // API_PKG_PROTO_SCHEMATEST_BYTES_H_
