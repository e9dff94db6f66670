#ifndef PROTOC_GEN_VALIDATE_PLUGIN_GENERATOR_H_
#define PROTOC_GEN_VALIDATE_PLUGIN_GENERATOR_H_

// The protoc plugin that writes `<file>.pb.validate.h` and
// `<file>.pb.validate.cc`: Validate and ValidateAll for every message of a
// schema file, with every rule turned into code when the schema is compiled.
// The parameter `include_prefix=<dir>` puts `<dir>/` in front of every
// generated include (the directory the generated code is written under).

#include <google/protobuf/compiler/code_generator.h>

#include <cstdint>
#include <string>

namespace protoc_gen_validate::plugin {

class ValidateGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  // Writes both files for `file`; false with `error` set when a rule of the
  // file cannot be generated.
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;

  std::uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace protoc_gen_validate::plugin

#endif  // PROTOC_GEN_VALIDATE_PLUGIN_GENERATOR_H_
