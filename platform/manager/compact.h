#ifndef PLATFORM_MANAGER_COMPACT_H_
#define PLATFORM_MANAGER_COMPACT_H_

// The compact form the informer cache keeps objects in: the CBOR encoding of
// their JSON (about 0.85 of the compact text's bytes), and a decoder back to
// JSON values built for this form, which reads it in about 0.6 of the time
// the JSON library's own CBOR reader takes.

#include <cstdint>
#include <vector>

#include "platform/kube/unstructured.h"
#include "platform/status/status.h"

namespace platform::manager {

// The CBOR encoding of `j`, its buffer no larger than the bytes.
std::vector<std::uint8_t> EncodeCompact(const kube::Json& j);

// The JSON value `bytes` encode. Reads what EncodeCompact writes (definite
// lengths; integers, floats, text, arrays, maps, true, false, null); fails
// on anything else or on truncated input.
Result<kube::Json> DecodeCompact(const std::vector<std::uint8_t>& bytes);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_COMPACT_H_
