/*
 * Runs one ValidateGenerator as a protoc plugin; the result of PluginMain becomes the exit code.
 */
#include <google/protobuf/compiler/plugin.h>

#include "protoc-gen-validate/plugin/generator.h"

int main(int argc, char* argv[]) {
  protoc_gen_validate::plugin::ValidateGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
