// Templates whose output used to differ from the reference language with
// its function library, one suite per kind of difference. Each expected
// output is what the reference gives (errors are this engine's texts for
// templates the reference refuses too).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/template/template.h"
#include "platform/template/testing/test_util.h"

namespace platform::template_ {
namespace {

using testing::Render;

// A template, its data as JSON text, and the output or "ERROR: " and the
// message.
struct RefCase {
  // The expected messages name the template t and count columns from 0.
  const char* text;
  // Must be valid JSON. "{}" makes each field missing, while "null" leaves dot itself without a
  // value.
  const char* data;
  // Compared with the whole result, so an error row has to give the position and the quoted
  // expression exactly.
  const char* want;
};

class ReferenceTest : public ::testing::TestWithParam<RefCase> {};

TEST_P(ReferenceTest, Renders) {
  // nlohmann's parse throws on malformed text, so a mistake in a row's data shows up as an
  // exception and not as a mismatch.
  EXPECT_EQ(Render(GetParam().text, nlohmann::json::parse(GetParam().data)), GetParam().want);
}

// A missing key reaches a dictionary function as a nil map, which can be read but not written:
// hasKey is false and keys is empty, but set fails. Printing shows map[] for nil and empty maps
// alike, so the toJson rows tell them apart as null and {}. A key that holds null is refused as a
// direct argument, yet accepted by keys and values when piped.
INSTANTIATE_TEST_SUITE_P(
    MissingMap, ReferenceTest,
    ::testing::Values(
        RefCase{R"~({{ if hasKey .metadata.annotations "rotate" }}r{{ else }}n{{ end }})~",
                R"~({"metadata": {"name": "x"}})~", "n"},
        RefCase{
            R"~({{get .m "a"}}|{{keys .m}}|{{values .m}}|{{pick .m "a"}}|{{omit .m "a"}}|{{unset .m "a"}}|{{pluck "a" .m .m}})~",
            "{}", "|[]|[]|map[]|map[]|map[]|[]"},
        RefCase{
            R"~({{merge .m (dict "a" 1)}} {{mergeOverwrite .m (dict "a" 1)}} {{merge nil (dict)}} {{merge nil}})~",
            "{}", "map[a:1] map[a:1] map[] map[]"},
        RefCase{"{{.n | keys}} {{.n | values}}", R"~({"n": null})~", "[] []"},
        RefCase{
            R"~({{toJson (merge nil nil)}} {{toJson (unset .m "a")}} {{toJson (merge .m (dict))}})~",
            "{}", "null null {}"},
        RefCase{
            R"~({{set .m "a" 1}})~", "{}",
            R"~(ERROR: template: t:1:2: executing "t" at <set .m "a" 1>: error calling set: assignment to entry in nil map)~"},
        RefCase{
            R"~({{hasKey .n "a"}})~", R"~({"n": null})~",
            R"~(ERROR: template: t:1:9: executing "t" at <.n>: wrong type for value; expected map[string]interface {}; got interface {})~"}));

// mergeOverwrite lets the later dictionary win even with a zero value: a goes from 1 to 0 and b
// from "x" to "". Nested dictionaries merge key by key, so n stays 1 while enabled turns false.
// merge only fills what is empty in the first: b keeps 1, c takes [1], and the nil d is not added.
// There 0 counts as empty and gives way to a dictionary, while "s" stays.
INSTANTIATE_TEST_SUITE_P(
    MergeOverwrite, ReferenceTest,
    ::testing::Values(
        RefCase{R"~({{mergeOverwrite (dict "a" true) (dict "a" false)}})~", "{}", "map[a:false]"},
        RefCase{
            R"~({{mergeOverwrite (dict "a" 1 "b" "x" "c" (list 1) "d" 1 "e" (dict "f" 1)) (dict "a" 0 "b" "" "c" list "d" nil "e" 2)}})~",
            "{}", "map[a:0 b: c:[] d:<nil> e:2]"},
        RefCase{
            R"~({{mergeOverwrite (dict "x" (dict "enabled" true "n" 1)) (dict "x" (dict "enabled" false))}})~",
            "{}", "map[x:map[enabled:false n:1]]"},
        RefCase{
            "{{mergeOverwrite .base .over}}",
            R"~({"base": {"spec": {"replicas": 3, "tags": ["a"], "on": true}}, "over": {"spec": {"replicas": 0, "tags": [], "on": false}}})~",
            "map[spec:map[on:false replicas:0 tags:[]]]"},
        RefCase{
            R"~({{merge (dict "a" "" "b" 1 "c" (list)) (dict "a" 0 "b" 2 "c" (list 1) "d" nil "e" false)}})~",
            "{}", "map[a:0 b:1 c:[1] e:false]"},
        RefCase{
            R"~({{merge (dict "x" (dict)) (dict "x" (dict "a" 1))}} {{merge (dict "x" "s") (dict "x" (dict "a" 1))}} {{merge (dict "x" 0) (dict "x" (dict "a" 1))}})~",
            "{}", "map[x:map[a:1]] map[x:s] map[x:map[a:1]]"}));

// Words break where the kind of character changes, and the last capital of a run starts the next
// word: XMLHttpRequest gives xml_http_request. Each separator becomes its own dash, so "a--b__c
// d" keeps its pairs. For camelcase a dot is no separator, which leaves the y of "x.y-z" in lower
// case.
INSTANTIATE_TEST_SUITE_P(
    CaseWords, ReferenceTest,
    ::testing::Values(
        RefCase{R"~({{"1.2.3-beta.1+build.5" | kebabcase}})~", "{}", "1.2.3-beta.1-+-build.5"},
        RefCase{R"~({{"héllo wörld ß ǅ 日本語" | snakecase}})~", "{}", "héllo_wörld_ß_ǅ_日本語"},
        RefCase{
            R"~({{snakecase "a1B2c3"}} {{snakecase "HTTP20xOK"}} {{snakecase "Bld4Floor3rd"}} {{snakecase "XMLHttpRequest"}})~",
            "{}", "a1_b_2c3 http_20x_ok bld4_floor_3rd xml_http_request"},
        RefCase{
            R"~({{kebabcase "$foo$bar"}} {{kebabcase "a--b__c  d"}} {{kebabcase "!!Hello!!"}} {{kebabcase "😀smile😀Face"}})~",
            "{}", "$-foo-$-bar a--b--c--d !!hello!! 😀-smile-😀-face"},
        RefCase{
            R"~({{camelcase "_complex__case_"}} {{camelcase "mañana_über"}} {{camelcase "x.y-z"}} {{camelcase "__"}})~",
            "{}", "_Complex_Case_ MañanaÜber X.yZ ___"}));

// Indexes are converted first, so "1" and 1.0 both mean 1, and a third index has no effect: 1 2 3
// gives [b] as 1 2 does. An empty list yields no value whatever the index, even 5, but a missing
// list is an error.
INSTANTIATE_TEST_SUITE_P(
    Slice, ReferenceTest,
    ::testing::Values(
        RefCase{
            "{{slice .s 1 3}}", R"~({"s": "abc"})~",
            R"~(ERROR: template: t:1:2: executing "t" at <slice .s 1 3>: error calling slice: list should be type of slice or array but string)~"},
        RefCase{R"~({{slice .l "1"}} {{slice .l 1.0}} {{slice .l 1 2 3}} {{slice .l}})~",
                R"~({"l": ["a", "b", "c"]})~", "[b c] [b c] [b] [a b c]"},
        RefCase{"{{slice .le}} {{slice .le 5}}", R"~({"le": []})~", "<no value> <no value>"},
        RefCase{
            "{{slice .l -1}}", R"~({"l": ["a", "b", "c"]})~",
            R"~(ERROR: template: t:1:2: executing "t" at <slice .l -1>: error calling slice: reflect.Value.Slice: slice index out of bounds)~"},
        RefCase{
            "{{slice .missing}}", "{}",
            R"~(ERROR: template: t:1:2: executing "t" at <slice .missing>: error calling slice: runtime error: invalid memory address or nil pointer dereference)~"}));

// Text that does not convert becomes 0 without an error, so add1f "0x1F" is 0 + 1. A hexadecimal
// float needs a p exponent: "0x1p4" is 16, while "0x1F" is 31 only as an integer. An underscore
// counts between digits or after the base prefix, not first or doubled. "1.00" reads as the
// integer 1, but "1." does not.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ReferenceTest,
    ::testing::Values(
        RefCase{R"~({{"0x1F" | float64}} {{floor "0x1F"}} {{ceil "0x1F"}} {{add1f "0x1F"}})~", "{}",
                "0 0 0 1"},
        RefCase{
            R"~({{float64 "1_0.5"}} {{float64 "1__0"}} {{float64 "_1"}} {{float64 "1e400"}} {{float64 "0x1p4"}} {{float64 "0x_1p-1"}})~",
            "{}", "10.5 0 0 0 16 0.5"},
        RefCase{
            R"~({{float64 " 1"}} {{float64 "1."}} {{float64 ".5"}} {{float64 "1e"}} {{float64 "+Inf"}} {{float64 "-nan"}} {{float64 "infin"}})~",
            "{}", "0 1 0.5 0 +Inf 0 0"},
        RefCase{
            R"~({{int "1."}} {{int "1.00"}} {{int64 "_1"}} {{int64 "1__0"}} {{int64 "0x_1F"}} {{int "0b"}})~",
            "{}", "0 1 0 0 31 0"},
        // Infinities and NaN have no decimal form.
        RefCase{
            R"~({{add1f "inf"}})~", "{}",
            R"~(ERROR: template: t:1:2: executing "t" at <add1f "inf">: error calling add1f: Cannot create a Decimal from +Inf)~"},
        RefCase{
            R"~({{addf 1 "NaN"}})~", "{}",
            R"~(ERROR: template: t:1:2: executing "t" at <addf 1 "NaN">: error calling addf: Cannot create a Decimal from NaN)~"}));

// Printing shows [] for a nil list and an empty one, so toJson is what separates them. The rest of
// an empty list is nil and gives null; the rest of a list of one is an empty list and gives [].
INSTANTIATE_TEST_SUITE_P(
    EmptyResults, ReferenceTest,
    ::testing::Values(
        RefCase{"{{list | rest}} {{list | initial}} {{list | mustRest}} {{list | mustInitial}}",
                "{}", "[] [] [] []"},
        RefCase{"{{toJson (list | rest)}} {{toJson (initial list)}} {{toJson (list 1 | rest)}}",
                "{}", "null null []"},
        RefCase{
            R"~({{toJson (regexFindAll "x" "abc" -1)}} {{regexFindAll "x" "abc" -1}} {{toJson (concat)}} {{concat}} {{toJson (concat list list)}})~",
            "{}", "null [] null [] null"}));

// Case mapping is one character to one, so ß and ŉ have no upper form here and stay. The digraph ǆ
// has three forms: title gives ǅ, while upper and camelcase give Ǆ. swapcase uses the title form
// at the start of a word, hence wORLD becomes World. The raw C++ literal passes \xff on as a
// template escape, and upper turns that byte into U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    UnicodeCase, ReferenceTest,
    ::testing::Values(
        RefCase{R"~({{upper "ǅ"}} {{lower "ǅ"}} {{upper "ǆ"}} {{title "ǆungla"}})~", "{}",
                "Ǆ ǆ Ǆ ǅungla"},
        RefCase{R"~({{untitle "ǅx Ǆy"}} {{swapcase "ǆa ǅb Ǆc"}} {{camelcase "ǆ_ǆ"}})~", "{}",
                "ǆx ǆy ǅA ǆB ǆC ǄǄ"},
        RefCase{R"~({{upper "ᾀ ß ŉ ΐ"}} {{lower "ᾈ İ Ω K"}} {{upper "ⓐ ａ 𐐨"}})~", "{}",
                "ᾈ ß ŉ ΐ ᾀ i ω k Ⓐ Ａ 𐐀"},
        RefCase{R"~({{swapcase "hello wORLD"}} {{upper "a\xffb"}})~", "{}", "HELLO World A�B"}));

// initials reads the text byte by byte, as Latin-1.
INSTANTIATE_TEST_SUITE_P(BytewiseText, ReferenceTest,
                         ::testing::Values(RefCase{"{{initials .t}}", R"~({"t": "éa"})~", "Ã"}));

// With no dot at all, even the chain .a.b gives no value and no error. The range over it runs no
// pass and prints nothing, so the last row shows only the y of the else branch.
INSTANTIATE_TEST_SUITE_P(
    NullData, ReferenceTest,
    ::testing::Values(RefCase{"{{.a}}", "null", "<no value>"},
                      RefCase{R"~({{.a.b}}|{{.}}|{{hasKey . "a"}}|{{$.a}})~", "null",
                              "<no value>|<no value>|false|<no value>"},
                      RefCase{"{{with .a}}x{{else}}y{{end}}{{range .}}z{{end}}", "null", "y"}));

// Compare ignores metadata, so 1.2.3 equals 1.2.3+x. IncPatch on 1.2.3-rc.1+b only drops the
// suffixes and gives 1.2.3. The Inc methods return a semver.Version, on which IncMinor can be
// called but Original cannot. A piped version arrives as the last argument: LessThan asks whether
// 1.2.3 is below 2.0.0. Error messages cut the quoted expression after 20 characters.
INSTANTIATE_TEST_SUITE_P(
    Semver, ReferenceTest,
    ::testing::Values(
        RefCase{
            R"~({{ (semver "1.2.3").Compare (semver "1.4.3") }} {{(semver "1.4.3").Compare (semver "1.2.3")}} {{(semver "1.2.3").Compare (semver "1.2.3+x")}})~",
            "{}", "-1 1 0"},
        RefCase{
            R"~({{(semver "1.2.3").IncMajor}} {{(semver "1.2.3").IncMinor}} {{(semver "1.2.3").IncPatch}} {{(semver "1.2.3-rc.1+b").IncPatch}})~",
            "{}", "2.0.0 1.3.0 1.2.4 1.2.3"},
        RefCase{
            R"~({{$v := semver "v1.2.3-rc.1+b5"}}{{$v.Major}} {{$v.Minor}} {{$v.Patch}} {{$v.Prerelease}} {{$v.Metadata}} {{$v.Original}} {{typeOf $v.Major}})~",
            "{}", "1 2 3 rc.1 b5 v1.2.3-rc.1+b5 uint64"},
        RefCase{
            R"~({{$v := semver "v1.2.3"}}{{typeOf $v.IncMajor}} {{$v.IncMajor.IncMinor}} {{(semver "2.0.0") | $v.LessThan}} {{$v.Equal nil}})~",
            "{}", "semver.Version 2.1.0 true false"},
        RefCase{
            R"~({{(semver "1.2.3").SetPrerelease "rc.1"}} {{(semver "1.2.3").SetMetadata "x"}} {{toJson (semver "1.2.3").IncMinor}})~",
            "{}", R"~(1.2.3-rc.1 1.2.3+x "1.3.0")~"},
        RefCase{
            R"~({{(semver "1.2.3").Compare nil}})~", "{}",
            R"~(ERROR: template: t:1:18: executing "t" at <(semver "1.2.3").Com...>: error calling Compare: runtime error: invalid memory address or nil pointer dereference)~"},
        RefCase{
            R"~({{(semver "1.2.3").Compare "1.0.0"}})~", "{}",
            R"~(ERROR: template: t:1:27: executing "t" at <"1.0.0">: can't handle "1.0.0" for arg of type *semver.Version)~"},
        RefCase{
            R"~({{(semver "1.2.3").IncMajor.Original}})~", "{}",
            R"~(ERROR: template: t:1:18: executing "t" at <(semver "1.2.3").Inc...>: can't evaluate field Original in type semver.Version)~"},
        RefCase{
            R"~({{(semver "1.2.3").SetPrerelease "01"}})~", "{}",
            R"~(ERROR: template: t:1:18: executing "t" at <(semver "1.2.3").Set...>: error calling SetPrerelease: Version segment starts with 0)~"}));

// The reference reads past a list's length into its spare capacity; this
// engine refuses instead.
TEST(ReferenceLimitTest, SlicePastTheLengthFails) {
  // The list has three elements, so an end index of 4 is one past the length.
  EXPECT_EQ(Render("{{slice .l 1 4}}", nlohmann::json::parse(R"({"l": ["a", "b", "c"]})")),
            "ERROR: template: t:1:2: executing \"t\" at <slice .l 1 4>: error calling slice: "
            "reflect.Value.Slice: slice index out of bounds");
}

// Complex constants are refused when the template is parsed.
TEST(ReferenceLimitTest, ComplexConstantsDoNotParse) {
  // The message quotes "+2i" alone, because the 1 before it has already been read as a number of
  // its own.
  EXPECT_EQ(Render("{{1+2i}}"), "ERROR: template: t:1: bad number syntax: \"+2i\"");
}

}  // namespace
}  // namespace platform::template_
