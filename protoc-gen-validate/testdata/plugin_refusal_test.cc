// Runs protoc with the validator plugin on schemas whose rules it must
// refuse, and expects the build step to fail with a message naming the
// field and the rule.

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pb/validate/validate.pb.h"

namespace {

// The result of one protoc run. exit_code is protoc's own status after a normal exit and -1
// otherwise, so a refusal test also looks for the expected message in output, which tells a
// refusal from a run that never started.
struct ProtocRun {
  int exit_code;
  std::string output;
};

// Runs protoc with the plugin; `input` is either a schema path below the
// test root or "--descriptor_set_in=... name"; `parameter` is the plugin's.
ProtocRun RunProtoc(const std::string& input, const std::string& parameter = "") {
  // protoc does not create its output directory, so it has to exist before the command runs.
  std::filesystem::create_directories(PGV_OUT_DIR);
  // popen hands this text to a shell. The shell splits input at spaces, and 2>&1 sends protoc's
  // error text into the pipe read below. A parameter goes before the colon:
  // "include_prefix=gen/pb" gives --validatecpp_out=include_prefix=gen/pb:, followed by the output
  // directory.
  const std::string cmd = std::string(PGV_PROTOC) + " -I" + PGV_ROOT + " -I" +
                          PGV_PROTOBUF_INCLUDE + " --plugin=protoc-gen-validatecpp=" + PGV_PLUGIN +
                          " --validatecpp_out=" + (parameter.empty() ? "" : parameter + ":") +
                          PGV_OUT_DIR + " " + input + " 2>&1";
  ProtocRun run{-1, ""};
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return run;
  // fgets stores at most 511 characters and a terminator per call; a longer line arrives in pieces
  // that are appended unchanged.
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), pipe) != nullptr) run.output += buf.data();
  // The pipe is read to its end first, so protoc cannot block on a full pipe while pclose waits
  // for it. pclose returns a wait status rather than an exit code, hence the macros.
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(PluginRefusalTest, UnsupportedRulesFailTheBuild) {
  struct Case {
    std::string file;
    std::string message;
  };
  // Each message is matched as a substring of the output. The first two rows include the schema
  // path to pin the file prefix of the error; the others start at the field or message name.
  const Case cases[] = {
      {"standard_email",
       "testdata/bad/standard_email.proto: field pgvbad.M.mail: validation rule string.email is "
       "not supported"},
      {"type_mismatch",
       "testdata/bad/type_mismatch.proto: field pgvbad.M.count: validation rule string.min_len "
       "does not apply to a field of this type"},
      {"family_without_check",
       "field pgvbad.M.key: validation rule string.aws_access_key is not supported"},
      {"message_disabled",
       "message pgvbad.M: the validate.disabled and validate.ignored options are not supported"},
      {"repeated_items",
       "field pgvbad.M.tags: validation rule repeated.items.string.min_len is not supported"},
  };
  for (const auto& c : cases) {
    // The schema is passed below PGV_ROOT, which is also the first -I directory, so errors name it
    // relative to that root, as in testdata/bad/standard_email.proto.
    const ProtocRun run = RunProtoc(std::string(PGV_ROOT) + "/testdata/bad/" + c.file + ".proto");
    EXPECT_NE(run.exit_code, 0) << c.file << ": " << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.file << ": " << run.output;
  }
}

// The counterpart of the refusals: a schema with supported rules has to exit with 0, which shows
// that the refusals come from the schemas and not from the command line.
TEST(PluginRefusalTest, SupportedSchemaCompiles) {
  const ProtocRun run = RunProtoc(std::string(PGV_ROOT) + "/testdata/cases.proto");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(std::filesystem::exists(std::string(PGV_OUT_DIR) + "/testdata/cases.pb.validate.cc"));
}

// Returns the whole file, or an empty string if it cannot be opened, in which case the searches
// for expected includes fail.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PluginRefusalTest, IncludePrefixNamesEveryGeneratedInclude) {
  const ProtocRun run =
      RunProtoc(std::string(PGV_ROOT) + "/testdata/cases.proto", "include_prefix=gen/pb");
  // Stops here on failure, since the generated files read next are only meaningful after a
  // successful run.
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string header = ReadFile(std::string(PGV_OUT_DIR) + "/testdata/cases.pb.validate.h");
  const std::string source = ReadFile(std::string(PGV_OUT_DIR) + "/testdata/cases.pb.validate.cc");
  EXPECT_NE(header.find("#include \"gen/pb/testdata/cases.pb.h\"\n"), std::string::npos) << header;
  EXPECT_NE(source.find("#include \"gen/pb/testdata/cases.pb.validate.h\"\n"), std::string::npos)
      << source;
  EXPECT_NE(source.find("#include \"gen/pb/testdata/meta.pb.validate.h\"\n"), std::string::npos)
      << source;
  // No include may keep its bare path. The searches above have already required prefixed includes
  // in this text, so an empty source cannot pass the test as a whole.
  EXPECT_EQ(source.find("#include \"testdata/"), std::string::npos) << source;
}

TEST(PluginRefusalTest, UnknownParameterFailsTheBuild) {
  const ProtocRun run =
      RunProtoc(std::string(PGV_ROOT) + "/testdata/cases.proto", "include_dir=pb");
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("unknown parameter: include_dir"), std::string::npos) << run.output;
}

// A rule number the schema does not know (209 stays free in StringRules)
// cannot be written in a .proto file, so the schema is handed to protoc as
// a descriptor set.
TEST(PluginRefusalTest, UnknownRuleNumberFailsTheBuild) {
  google::protobuf::FileDescriptorSet set;
  // The schema below imports validate/validate.proto, so the set carries that file too, preceded
  // by the three protobuf files it builds on.
  for (const auto* file : {google::protobuf::FileDescriptorProto::descriptor()->file(),
                           google::protobuf::Duration::descriptor()->file(),
                           google::protobuf::Timestamp::descriptor()->file(),
                           validate::FieldRules::descriptor()->file()}) {
    file->CopyTo(set.add_file());
  }
  auto* schema = set.add_file();
  schema->set_name("unknown_rule.proto");
  schema->set_package("pgvbad");
  schema->set_syntax("proto3");
  schema->add_dependency("validate/validate.proto");
  // This variable holds the message descriptor M; its string field is f.
  auto* field = schema->add_message_type();
  field->set_name("M");
  auto* f = field->add_field();
  f->set_name("name");
  f->set_number(1);
  f->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
  f->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  auto* string_rules = f->mutable_options()->MutableExtension(validate::rules)->mutable_string();
  // The number goes into the unknown field set of the string rules. Serialization writes unknown
  // fields out with the known ones, so 209 reaches the plugin inside the descriptor set.
  string_rules->mutable_unknown_fields()->AddVarint(209, 1);

  std::filesystem::create_directories(PGV_OUT_DIR);
  const std::string path = std::string(PGV_OUT_DIR) + "/unknown_rule.pb";
  {
    // The inner scope closes the stream, which flushes the data to disk before protoc opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    ASSERT_TRUE(set.SerializeToOstream(&out));
  }
  const ProtocRun run = RunProtoc("--descriptor_set_in=" + path + " unknown_rule.proto");
  EXPECT_NE(run.exit_code, 0) << run.output;
  // With no name for the rule in the schema, the message gives its number: string.209.
  EXPECT_NE(run.output.find("field pgvbad.M.name: unknown validation rule field string.209"),
            std::string::npos)
      << run.output;
}

}  // namespace
