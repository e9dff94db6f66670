// Helpers shared by the fuzz targets: the input as text and as the fields
// of a multi-part input (parts separated by NUL bytes, which none of the
// texts the targets read may hold anyway).
#ifndef FUZZ_INPUT_H_
#define FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The input as text.
inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The first `n` NUL-separated parts of the input; missing parts are empty
// and the last part keeps any further NULs.
inline std::vector<std::string> Parts(const uint8_t* data, size_t size, size_t n) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  while (parts.size() + 1 < n) {
    size_t at = in.find('\0');
    if (at == std::string_view::npos) break;
    parts.emplace_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  parts.emplace_back(in);
  parts.resize(n);
  return parts;
}

// A directory of this process's own in memory (/dev/shm), removed at exit:
// files that a target reads go there.
const std::string& ScratchDir();

// Replaces the file at `path` with `text`.
void WriteFile(const std::string& path, const std::string& text);

// Stops the run with a message naming a broken property: libFuzzer keeps
// the input as a crash.
[[noreturn]] void Fail(const std::string& what);

}  // namespace fuzz

#endif  // FUZZ_INPUT_H_
