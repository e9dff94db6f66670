/*
 * Checks the template engine from the outside: its output, its error texts and the limits that
 * stop runaway templates. Tables of template text and expected string are rendered over one shared
 * JSON object by parameterised tests. A failure comes back from the helper as text starting with
 * "ERROR: ", so rows that succeed and rows that fail can be compared in the same way. The tests of
 * work, decimals and steps pass their own lowered Limits, so that a bound is reached quickly, and
 * match only the part of the message that names it.
 */
#include "platform/template/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/template/testing/test_util.h"

namespace platform::template_ {
namespace {

using ::testing::HasSubstr;

// Built on the first call and kept until the process ends, so no destructor runs for it at exit.
// The const reference lets all rows share it without one changing the data of another.
const nlohmann::json& Data() {
  // The key n is present but null, which differs from a key that is absent: .missing.deeper prints
  // "<no value>", while .n.x is an error. The value of big is written with a decimal point to make
  // it a float64, and u is above the int64 range, so toJson shows it rounded as a float. The keys
  // of m stand out of order here, so output such as map[a:1 b:2] shows the sorting.
  static const nlohmann::json* d = new nlohmann::json(nlohmann::json::parse(R"({
    "s": "str", "i": 3, "f": 1.5, "b": true, "n": null, "big": 1000000.0,
    "l": ["a", "b", "c"], "e": [], "m": {"b": 2, "a": 1},
    "nested": {"x": {"y": "deep"}}, "html": "<a&b>",
    "ln": [1, null], "mn": {"a": null, "b": 2}, "u": 18446744073709551615
  })"));
  return *d;
}

// The defaults let a row give only its text. Tests that need other limits have to name Data() as
// well, because the limits come last.
std::string RenderOverData(const std::string& text, const nlohmann::json& data = Data(),
                           const Limits& limits = Limits()) {
  // In this namespace testing means platform::template_::testing, so gtest's own names need the
  // leading :: that the fixtures below write.
  return testing::Render(text, data, limits);
}

using testing::Case;

// Shared by several suites. The first argument of each INSTANTIATE_TEST_SUITE_P is the prefix of
// its test names and has to be unique for this fixture.
class FeatureTest : public ::testing::TestWithParam<Case> {};

// An unexpected failure also lands in this comparison, so its error text is shown next to the
// wanted output.
TEST_P(FeatureTest, Renders) { EXPECT_EQ(RenderOverData(GetParam().text), GetParam().want); }

// A piped value becomes the last argument, so "a" | printf "%s-%s" "b" gives b-a. The recursive
// template r prints 3, 2 and 1, then stops because 0 is false. An assignment with = inside range
// changes the outer $n, which ends at 3, one per element. print puts a space only between two
// operands that are both not strings: 1 2 "a" 3 "b" gives "1 2a3b". Constants and JSON integers
// differ in type, int against int64, yet eq and lt compare them.
INSTANTIATE_TEST_SUITE_P(
    Language, FeatureTest,
    ::testing::Values(
        Case{"plain text", "plain text"}, Case{"{{.s}}", "str"},
        Case{"{{.i}} {{.f}} {{.b}} {{.big}}", "3 1.5 true 1e+06"},
        // Missing keys and nulls print "<no value>"; so do chains through
        // a missing key.
        Case{"{{.missing}}|{{.n}}|{{.missing.deeper}}", "<no value>|<no value>|<no value>"},
        Case{"{{.l}} {{.m}} {{.e}}", "[a b c] map[a:1 b:2] []"},
        Case{"{{.nested.x.y}} {{.m.a}}", "deep 1"}, Case{"a  {{- .s -}}  b", "astrb"},
        Case{"a {{/* comment */}} b", "a  b"}, Case{"a \n{{- /* c */ -}}\n b", "ab"},
        Case{"{{-3}}", "-3"}, Case{"{{.s\n}}", "str"}, Case{"{{if .b}}yes{{else}}no{{end}}", "yes"},
        Case{"{{if .missing}}y{{else if .i}}i{{else}}n{{end}}", "i"},
        Case{"{{with .s}}{{.}}{{end}}", "str"},
        Case{"{{with .missing}}x{{else with .s}}{{.}}{{else}}none{{end}}", "str"},
        Case{"{{range .l}}{{.}},{{end}}", "a,b,c,"},
        Case{"{{range $i, $v := .l}}{{$i}}={{$v}} {{end}}", "0=a 1=b 2=c "},
        Case{"{{range $k, $v := .m}}{{$k}}:{{$v}};{{end}}", "a:1;b:2;"},
        Case{"{{range $v := .m}}{{$v}}{{end}}", "12"},
        Case{"{{range .e}}x{{else}}empty{{end}}", "empty"},
        Case{"{{range .missing}}x{{else}}none{{end}}", "none"},
        Case{"{{range .l}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
        Case{"{{range .l}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
        Case{"{{range 3}}{{.}}{{end}}", "012"}, Case{"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
        Case{"{{$x := .s}}{{range .l}}{{$x}}{{end}}", "strstrstr"},
        Case{"{{$n := 0}}{{range .l}}{{$n = add $n 1}}{{end}}{{$n}}", "3"},
        Case{"{{with .nested}}{{$.s}}{{.x.y}}{{end}}", "strdeep"},
        Case{"{{define \"T\"}}<{{.}}>{{end}}{{template \"T\" .s}}", "<str>"},
        Case{"{{define \"T\"}}{{.}}{{end}}{{template \"T\"}}", "<no value>"},
        Case{"{{block \"B\" .i}}[{{.}}]{{end}}", "[3]"},
        Case{"{{define \"r\"}}{{if .}}{{.}}{{template \"r\" (sub . 1)}}{{end}}{{end}}"
             "{{template \"r\" 3}}",
             "321"},
        Case{"{{.s | printf \"%s!\"}}", "str!"}, Case{"{{\"a\" | printf \"%s-%s\" \"b\"}}", "b-a"},
        Case{"{{(len .l)}} {{printf \"%d\" (len .l)}}", "3 3"},
        Case{"{{(index .nested \"x\").y}}", "deep"},
        Case{"{{`a\\n`}} {{\"a\\tb\"}} {{'a'}}", "a\\n a\tb 97"},
        Case{"{{1e3}} {{0x10}} {{1.5}} {{0o17}} {{1_000}}", "1000 16 1.5 15 1000"},
        Case{"{{typeOf .i}} {{typeOf .f}} {{typeOf 1}} {{typeOf 1.0}}",
             "int64 float64 int float64"},
        // and/or return an operand and stop at the first that decides.
        Case{"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"x\"}} {{or 0 false}}", "0 2 x false"},
        Case{"{{or 1 (fail \"boom\")}} {{and 0 (fail \"boom\")}}", "1 0"},
        Case{"{{not .b}} {{not 0}}", "false true"},
        Case{"{{len .m}} {{len .s}} {{len .l}}", "2 3 3"},
        Case{"{{index .l 1}} {{index .m \"a\"}} {{index .m \"zz\"}} {{index .nested \"x\" \"y\"}}",
             "b 1 <no value> deep"},
        Case{"{{slice .l 1}} {{slice .l 1 2}}", "[b c] [b]"},
        Case{"{{print 1 2 \"a\" 3 \"b\"}}|{{println 1 \"a\"}}", "1 2a3b|1 a\n"},
        Case{"{{print .missing}}", "<nil>"},
        Case{"{{html .html}} {{html .missing}}", "&lt;a&amp;b&gt; &lt;no value&gt;"},
        Case{"{{js \"a'b\\\"<=\"}}", "a\\'b\\\"\\u003C\\u003D"},
        Case{"{{urlquery \"a b&c/é\"}}", "a+b%26c%2F%C3%A9"},
        Case{"{{eq .i 3}} {{eq .s \"x\" \"str\"}} {{ne 1 2}} {{eq .missing .n}}",
             "true true true true"},
        Case{"{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}} {{lt .i 4}}",
             "true true true false true"}));

// An explicit index moves the position for what follows: after %[1]d a plain %d takes argument 2.
// In %[3]*.[2]*[1]f over 12 5 8 the width is 8, the precision 5 and the value 12; an int does not
// fit %f, so it is shown as 00012 behind three spaces. Left-over arguments are reported as EXTRA,
// except when the format used an index. A star width of 1000001 is refused but the value is still
// printed, while an oversized literal width ends the output at NOVERB, without the rest of the
// format.
INSTANTIATE_TEST_SUITE_P(
    Printf, FeatureTest,
    ::testing::Values(
        Case{"{{printf \"%d|%5d|%-5d|%05d|%+d|% d\" 42 42 42 42 42 42}}",
             "42|   42|42   |00042|+42| 42"},
        Case{"{{printf \"%x %X %o %b %#x %#o %x\" 255 255 8 5 255 8 -255}}",
             "ff FF 10 101 0xff 010 -ff"},
        Case{"{{printf \"%c %q %U %q\" 65 65 0x1F600 -9223372036854775808}}", "A 'A' U+1F600 '�'"},
        Case{"{{printf \"%s|%q|%x|%10s|%-4s|%.1s\" \"hi\" \"a\\\"b\" \"hi\" \"hi\" \"hi\" \"hi\"}}",
             "hi|\"a\\\"b\"|6869|        hi|hi  |h"},
        Case{"{{printf \"%f %.2f %e %g %6.2f %08.3f\" 3.14159 3.14159 1234.5 1234.5 3.14159 "
             "-3.14159}}",
             "3.141590 3.14 1.234500e+03 1234.5   3.14 -003.142"},
        Case{"{{printf \"%v %v %v %v\" 1e21 0.000001 100000.0 0.0001}}",
             "1e+21 1e-06 100000 0.0001"},
        Case{"{{printf \"%t %v %v\" true .l .m}}", "true [a b c] map[a:1 b:2]"},
        Case{"{{printf \"%q\" .l}}", "[\"a\" \"b\" \"c\"]"},
        Case{"{{printf \"%#v|%#v|%#v\" .m .s .e}}",
             "map[string]interface {}{\"a\":1, \"b\":2}|\"str\"|[]interface {}{}"},
        Case{"{{printf \"%T %T %T %T\" .m .l .i .missing}}",
             "map[string]interface {} []interface {} int64 <nil>"},
        Case{"{{printf \"%d|%d|%v|%d\" \"x\" .f .missing .missing}}",
             "%!d(string=x)|%!d(float64=1.5)|<nil>|%!d(<nil>)"},
        Case{"{{printf \"%d %d\" 1}}|{{printf \"a\" 1 \"b\"}}|{{printf \"%%\"}}",
             "1 %!d(MISSING)|a%!(EXTRA int=1, string=b)|%"},
        Case{"{{printf \"%*d|%.*f\" 4 7 1 2.25}}", "   7|2.2"},
        Case{"{{printf \"%[2]d %[1]d %d\" 1 2}}|{{printf \"%[3]d\" 1}}|{{printf \"%[1]d\" 1 2}}",
             "2 1 2|%!d(BADINDEX)|1"},
        Case{"{{printf \"%[2]*[1]d|%[3]*.[2]*[1]f|%[x]d|%[1]2d\" 12 5 8}}",
             "   12|%!f(int=   00012)|%!d(BADINDEX)|%!d(BADINDEX)"},
        Case{"{{printf \"%*d|%100000000d|\" 1000001 1}}", "%!(BADWIDTH)1|%!(NOVERB)"}));

// The floats' own layouts, written by the engine rather than the C library:
// binary and hexadecimal mantissas, '#' keeping the point and the digits,
// rounding of ties to even, subnormals, infinities and NaN.
INSTANTIATE_TEST_SUITE_P(
    PrintfFloats, FeatureTest,
    ::testing::Values(
        Case{"{{printf \"%b|%b|%b|%b|%b\" 1.5 0.0 -2.0 5e-324 1e300}}",
             "6755399441055744p-52|0p-1074|-4503599627370496p-51|1p-1074|"
             "6724873095247260p+944"},
        Case{"{{printf \"%x|%X|%.3x|%10.2x|%+x|%x|%x\" 1.5 -3.75 3.14159 255.5 1.0 0.0 5e-324}}",
             "0x1.8p+00|-0X1.EP+01|0x1.922p+01|0x1.ffp+07|+0x1p+00|0x0p+00|0x1p-1074"},
        Case{"{{printf \"%.0x|%.0x|%.1x|%.1x|%012x|%-12x|\" 1.5 2.5 1.03125 1.96875 -1.5 1.5}}",
             "0x1p+01|0x1p+01|0x1.0p+00|0x1.0p+01|-000x1.8p+00|0x1.8p+00   |"},
        Case{"{{printf \"%#x|%#.0x|%#X|%#g|%#.3g|%#e|%#.0f|%#g\" 1.0 1.0 255.0 1.0 1.0 1.0 5.0 "
             "123456789.0}}",
             "0x1.0000p+00|0x1.p+00|0X1.FEP+07|1.00000|1.00|1.000000e+00|5.|1.23456789e+08"},
        Case{"{{printf \"%.0f|%.0f|%.1f|%.2f|%.0e|%.1g|%.3g\" 0.5 2.5 0.25 1.005 2.5 0.05 1.0}}",
             "0|2|0.2|1.00|2e+00|0.05|1"},
        Case{"{{printf \"%.20e|%.30f|%.17g\" 0.1 0.1 0.1}}",
             "1.00000000000000005551e-01|0.100000000000000005551115123126|"
             "0.10000000000000001"},
        Case{"{{$n := float64 \"NaN\"}}{{$i := float64 \"+Inf\"}}"
             "{{printf \"%v|%+f|% f|%05f|%x|%b|%06f|%-5v|\" $n $n $n $n $n $i $i $i}}",
             "NaN|+NaN| NaN|  NaN|NaN|+Inf|  +Inf|+Inf |"},
        Case{"{{printf \"%v|%x|%b|%+.1f|%08.2f\" -0.0 -0.0 -0.0 -0.0 -0.0}}",
             "-0|-0x0p+00|-0p-1074|-0.0|-0000.00"}));

// JSON numbers as the reference encoder writes them: the shortest digits
// that read back, without an exponent from 1e-6 up to 1e21.
INSTANTIATE_TEST_SUITE_P(
    JsonFloats, FeatureTest,
    ::testing::Values(
        Case{"{{toJson .u}}|{{toJson 1e20}}|{{toJson 1.2345678901234568e20}}|{{toJson 1e21}}",
             "18446744073709552000|100000000000000000000|123456789012345680000|1e+21"},
        Case{"{{toPrettyJson (list 1.5e20 0.000001 1e-7 -0.0)}}",
             "[\n  150000000000000000000,\n  0.000001,\n  1e-7,\n  -0\n]"},
        Case{"{{int64 9.21e18}}|{{int64 -9.22e18}}", "9210000000000000000|-9220000000000000000"}));

// %v takes no '+' of the numbers' own: a plus under %v only names struct
// fields, and there are none.
INSTANTIATE_TEST_SUITE_P(
    PrintfPlusV, FeatureTest,
    ::testing::Values(
        Case{"{{printf \"%+v|%+v|%+5v|%+05v|%+v\" 5 1.5 -5 5 \"a\"}}", "5|1.5|   -5|00005|a"},
        Case{"{{printf \"%+v|%+v\" (list 1 -2 1.5 nil) (dict \"a\" 1 \"b\" (list 2.5))}}",
             "[1 -2 1.5 <nil>]|map[a:1 b:[2.5]]"},
        Case{"{{printf \"%+d|%+.1f|% v\" (list 1 -2) (list 1.5) 5}}", "[+1 -2]|[+1.5]| 5"}));

// Flags, width and precision of a verb that does not fit its value still
// apply to the value shown; %U shows a negative number's two's complement;
// nil elements of lists and maps take no width.
INSTANTIATE_TEST_SUITE_P(
    PrintfEdges, FeatureTest,
    ::testing::Values(
        Case{"{{printf \"%5d|%-7d|%07d|%+d|%.2d|%#d\" 1.5 1.5 1.5 1.5 1.5 1.5}}",
             "%!d(float64=  1.5)|%!d(float64=1.5    )|%!d(float64=00001.5)|%!d(float64=+1.5)|"
             "%!d(float64=1.5)|%!d(float64=1.50000)"},
        Case{"{{printf \"%5d|%05s|%+t|%5t\" \"ab\" 7 5 (list 1 true)}}",
             "%!d(string=   ab)|%!s(int=00007)|%!t(int=+5)|[%!t(int=    1)  true]"},
        Case{"{{printf \"%U|%#U|%20U|%.6U\" -7 -1 -7 0x41}}",
             "U+FFFFFFFFFFFFFFF9|U+FFFFFFFFFFFFFFFF|  U+FFFFFFFFFFFFFFF9|U+000041"},
        Case{"{{printf \"%6v|%-6v|%06v|%5d|%#v\" .ln .ln .ln .ln .ln}}",
             "[     1 <nil>]|[1      <nil>]|[000001 <nil>]|[    1 <nil>]|"
             "[]interface {}{1, interface {}(nil)}"},
        Case{"{{printf \"%6v|%6d|%6v\" .mn .mn nil}}",
             "map[     a:<nil>      b:     2]|map[%!d(string=     a):<nil> "
             "%!d(string=     b):     2]| <nil>"}));

using ErrorCase = Case;

// Takes the same kind of row as FeatureTest; here the wanted string is the helper's error text.
class ErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Compares the complete message, so a change in the line, the column or the quoted expression
// fails the row as well.
TEST_P(ErrorTest, Fails) { EXPECT_EQ(RenderOverData(GetParam().text), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Parse, ErrorTest,
    ::testing::Values(
        ErrorCase{"{{.s", "ERROR: template: t:1: unclosed action"},
        ErrorCase{"{{.s\n\n", "ERROR: template: t:3: unclosed action started at t:1"},
        ErrorCase{"{{.s\n@}}",
                  "ERROR: template: t:2: bad character U+0040 '@' in action started at t:1"},
        ErrorCase{"{{if .b}}x", "ERROR: template: t:1: unexpected EOF"},
        ErrorCase{"{{end}}", "ERROR: template: t:1: unexpected {{end}}"},
        ErrorCase{"{{else}}", "ERROR: template: t:1: unexpected {{else}}"},
        ErrorCase{"{{now}}", "ERROR: template: t:1: function \"now\" not defined"},
        ErrorCase{"line1\n{{$x}}", "ERROR: template: t:2: undefined variable \"$x\""},
        ErrorCase{"{{break}}", "ERROR: template: t:1: {{break}} outside {{range}}"},
        ErrorCase{"{{range .l}}{{continue 1}}{{end}}",
                  "ERROR: template: t:1: unexpected \"1\" in {{continue}}"},
        ErrorCase{"{{\"abc}}", "ERROR: template: t:1: unterminated quoted string"},
        ErrorCase{"{{.s | 3}}", "ERROR: template: t:1: non executable command in pipeline stage 2"},
        ErrorCase{"{{if}}{{end}}", "ERROR: template: t:1: missing value for if"},
        ErrorCase{"{{3x}}", "ERROR: template: t:1: bad number syntax: \"3x\""},
        ErrorCase{"{{@}}", "ERROR: template: t:1: bad character U+0040 '@'"},
        ErrorCase{"{{/* x }}", "ERROR: template: t:1: unclosed comment"},
        ErrorCase{"{{/* x */ .s}}", "ERROR: template: t:1: comment ends before closing delimiter"},
        ErrorCase{"{{(1}}", "ERROR: template: t:1: unclosed left paren"},
        ErrorCase{"{{1)}}", "ERROR: template: t:1: unexpected right paren"},
        ErrorCase{"{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}",
                  "ERROR: template: t:1: template: multiple definition of template \"a\""},
        ErrorCase{"{{template .s}}", "ERROR: template: t:1: unexpected \".s\" in template clause"},
        ErrorCase{"{{range $i, $v, $w := .l}}{{end}}",
                  "ERROR: template: t:1: too many declarations in range"},
        ErrorCase{"{{if 1}}{{else}}{{else}}{{end}}",
                  "ERROR: template: t:1: expected end; found {{else}}"},
        ErrorCase{"{{\"a\".x}}", "ERROR: template: t:1: unexpected . after term \"\\\"a\\\"\""},
        // Lines counted through trimmed text, comments, raw strings and
        // actions that span lines.
        ErrorCase{"a\n\n  {{- 1 -}}  \n\n {{if 1}}\n{{else}}\n{{end}}{{end}}",
                  "ERROR: template: t:7: unexpected {{end}}"},
        ErrorCase{"{{define \"x\"}}\n\n{{end}}\n{{template \"x\" (\n1\n}}",
                  "ERROR: template: t:6: unclosed left paren in action started at t:4"},
        ErrorCase{"{{/* a\nb */}}{{`a\nb\nc`}}\n{{$x}}",
                  "ERROR: template: t:5: undefined variable \"$x\""}));

// Execution errors add a column counted from 0 at the start of the line. In {{.s.x}} the braces
// take 0 and 1 and .s takes 2 and 3, so the failing .x is at 4; in the fail row, two spaces and
// two braces also lead to 4. The name after "executing" is that of the running template, hence "x"
// in the last row, though the position still counts from the start of the text. A call to an
// undefined template is found only here, when it runs, unlike an undefined function.
INSTANTIATE_TEST_SUITE_P(
    Exec, ErrorTest,
    ::testing::Values(
        ErrorCase{"{{.s.x}}",
                  "ERROR: template: t:1:4: executing \"t\" at <.s.x>: can't evaluate "
                  "field x in type string"},
        ErrorCase{"{{.n.x}}",
                  "ERROR: template: t:1:4: executing \"t\" at <.n.x>: nil pointer "
                  "evaluating interface {}.x"},
        ErrorCase{"{{index .l 5}}",
                  "ERROR: template: t:1:2: executing \"t\" at <index .l 5>: "
                  "error calling index: index out of range: 5"},
        ErrorCase{"ab\n  {{fail \"boom\"}}",
                  "ERROR: template: t:2:4: executing \"t\" at <fail \"boom\">: error calling "
                  "fail: boom"},
        ErrorCase{"{{template \"nope\"}}",
                  "ERROR: template: t:1:11: executing \"t\" at <{{template \"nope\"}}>: template "
                  "\"nope\" not defined"},
        ErrorCase{"{{upper 3}}",
                  "ERROR: template: t:1:8: executing \"t\" at <3>: expected string; found 3"},
        ErrorCase{"{{upper .i}}",
                  "ERROR: template: t:1:8: executing \"t\" at <.i>: wrong type "
                  "for value; expected string; got int64"},
        ErrorCase{"{{upper .missing}}",
                  "ERROR: template: t:1:8: executing \"t\" at <.missing>: "
                  "invalid value; expected string"},
        ErrorCase{"{{nil}}",
                  "ERROR: template: t:1:2: executing \"t\" at <nil>: nil is not a "
                  "command"},
        ErrorCase{"{{lt 1 1.5}}",
                  "ERROR: template: t:1:2: executing \"t\" at <lt 1 1.5>: error "
                  "calling lt: incompatible types for comparison"},
        ErrorCase{"{{eq .i}}",
                  "ERROR: template: t:1:2: executing \"t\" at <eq .i>: error "
                  "calling eq: missing argument for comparison"},
        ErrorCase{"{{len 3}}",
                  "ERROR: template: t:1:2: executing \"t\" at <len 3>: error "
                  "calling len: len of type int"},
        ErrorCase{"{{and}}",
                  "ERROR: template: t:1:2: executing \"t\" at <and>: wrong number of "
                  "args for and: want at least 1 got 0"},
        ErrorCase{"{{upper \"a\" \"b\"}}",
                  "ERROR: template: t:1:2: executing \"t\" at <upper>: "
                  "wrong number of args for upper: want 1 got 2"},
        ErrorCase{"{{range .s}}{{end}}",
                  "ERROR: template: t:1:8: executing \"t\" at <.s>: range "
                  "can't iterate over str"},
        ErrorCase{"{{define \"x\"}}{{.a}}{{end}}{{template \"x\" .s}}",
                  "ERROR: template: t:1:16: executing \"x\" at <.a>: can't evaluate field a in "
                  "type string"}));

TEST(TemplateTest, ExecutesDefinedTemplates) {
  // The define block adds nothing to the main template's output, which is therefore just "main".
  auto t = Template::Parse("main", "{{define \"part\"}}[{{.s}}]{{end}}main");
  // ASSERT and not EXPECT, because the lines below dereference t and must not run on a failed
  // parse.
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t->Execute(Data()), "main");
  // Runs the second template from the same parsed object, with no new parse.
  EXPECT_EQ(*t->ExecuteTemplate("part", Data()), "[str]");
  // An unknown name gives a failed Result; it does not fall back to the main template.
  EXPECT_FALSE(t->ExecuteTemplate("none", Data()).ok());
}

// A template read from a secret may hold bytes that are not UTF-8: the
// text and raw strings keep them, a quoted string reads each as U+FFFD,
// and one inside an action is refused, as in the reference language.
TEST(TemplateTest, KeepsTheBytesOfItsText) {
  // The C++ literals are split after \xff because a hexadecimal escape takes in all the hex digits
  // that follow: "\xffb" would be read as one escape, b included. The byte stays as it is in the
  // text around the action, and the quoted string turns it into ef bf bd, the UTF-8 form of
  // U+FFFD. The lone \xc2 at the end starts a sequence that never continues, and is kept too.
  EXPECT_EQ(RenderOverData("a\xff"
                           "b{{ \"c\xff"
                           "d\" }}e\xc2"),
            "a\xff"
            "bc\xef\xbf\xbd"
            "de\xc2");
  // The middle action holds the escape \xff spelled out in four characters, which gives the byte
  // itself, unlike a raw byte inside quotes. The byte in the comment disappears with the comment.
  EXPECT_EQ(RenderOverData("{{ `r\xffs` }}|{{ \"\\xff\" }}|{{/* \xff */}}x"), "r\xffs|\xff|x");
  // The bytes e6 97 begin a three-byte character that is cut short. Each is replaced on its own,
  // so %x shows ef bf bd twice. As a character constant the bad byte has the value of U+FFFD,
  // which is 65533.
  EXPECT_EQ(RenderOverData("{{ \"\xe6\x97\" | printf \"%x\" }}|{{ '\xff' }}"),
            "efbfbdefbfbd|65533");
  // The first \xff is inside the quoted string and is accepted; the second stands between tokens,
  // and that one is refused.
  EXPECT_THAT(RenderOverData("{{ print \"\xff\"\xff}}"),
              HasSubstr("unrecognized character in action"));
}

// Templates come from outside: every way to make something grow ends in
// an error.
struct BoundCase {
  // A std::string and not a const char*, since several rows build their text with Repeat.
  std::string text;
  std::string want;  // a part of the error
};

// Rows run with the default Limits, so each has to go past a full-sized bound.
class BoundTest : public ::testing::TestWithParam<BoundCase> {};

// Two checks: that the run failed at all, and that it failed at the bound the row is about. A row
// stopped by another limit does not pass by accident unless the texts match.
TEST_P(BoundTest, FailsCleanly) {
  std::string got = RenderOverData(GetParam().text);
  // Shows at most 200 characters, because a row that wrongly succeeds could return output of up to
  // a megabyte.
  EXPECT_THAT(got, HasSubstr("ERROR: ")) << got.substr(0, 200);
  EXPECT_THAT(got, HasSubstr(GetParam().want)) << got.substr(0, 200);
}

// Joins n copies of s; n of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The first row is 210000 times 5 bytes, 1050000, just over the text limit of 1048576; the second
// is 350000 bytes, so it passes that check and meets the node limit instead. Counts near
// 9223372036854775807 make a plain product or difference overflow 64 bits, and must still be
// refused. An empty search string matches around every character: 2001 places in 2000 characters,
// times 2000 bytes. Sixty rounds of list $a $a allocate only sixty small lists but hold 2^60
// elements when written out.
INSTANTIATE_TEST_SUITE_P(
    Limits, BoundTest,
    ::testing::Values(
        BoundCase{Repeat("{{1}}", 210000), "the text's 1050000 bytes exceed the limit of 1048576"},
        BoundCase{Repeat("{{1}}", 70000), "the template has more than 262144 nodes"},
        BoundCase{"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
                  "exceeded maximum template depth (100)"},
        BoundCase{Repeat("{{if 1}}", 150) + Repeat("{{end}}", 150), "max nesting depth exceeded"},
        BoundCase{"{{" + Repeat("(", 150) + "1" + Repeat(")", 150) + "}}",
                  "max expression depth exceeded"},
        BoundCase{"{{range until 2000}}{{repeat 1000 \"x\"}}{{end}}",
                  "output exceeds the limit of 1048576 bytes"},
        BoundCase{"{{repeat 2000000 \"x\"}}", "exceeds the limit of 1048576 bytes"},
        BoundCase{"{{repeat 9223372036854775807 \"xy\"}}", "exceeds the limit"},
        BoundCase{"{{until 1000000}}", "list of 1000000 elements exceeds the limit of 100000"},
        BoundCase{"{{untilStep 0 9223372036854775807 1}}", "exceeds the limit of 100000"},
        BoundCase{"{{untilStep -9223372036854775807 9223372036854775807 3}}", "exceeds the limit"},
        BoundCase{"{{seq 1000000000}}", "exceeds the limit of 100000"},
        BoundCase{"{{printf \"%10000000d\" 1}}", "exceeds the limit"},
        BoundCase{"{{replace \"\" (repeat 2000 \"y\") (repeat 2000 \"x\")}}", "exceeds the limit"},
        BoundCase{"{{indent 1000000 (repeat 1000 \"\\n\")}}", "exceeds the limit"},
        BoundCase{"{{$d := dict}}{{$_ := set $d \"self\" $d}}",
                  "cannot store a dictionary inside itself"},
        BoundCase{"{{$d := dict \"a\" 1}}{{$_ := merge $d (dict \"b\" $d)}}",
                  "cannot store a dictionary inside itself"},
        // Values that share parts: small in memory, huge as text.
        BoundCase{"{{$a := list 1}}{{range until 60}}{{$a = list $a $a}}{{end}}{{$a}}",
                  "too large to print"},
        BoundCase{"{{$a := list 1}}{{range until 60}}{{$a = list $a $a}}{{end}}{{toJson $a}}",
                  "exceeds the limit"},
        BoundCase{"{{$a := list 1}}{{range until 60}}{{$a = list $a $a}}{{end}}"
                  "{{$b := list 1}}{{range until 60}}{{$b = list $b $b}}{{end}}"
                  "{{deepEqual $a $b}}",
                  "too large to compare"}));

// Each pass stores a new dictionary under "c" in the previous one and moves $d to it, while $top
// stays at the head. After 20000 passes $top is the start of a chain 20000 levels deep.
TEST(TemplateTest, DeepChainsAreFreedAndRefused) {
  // A chain of dictionaries far deeper than any recursion could follow.
  std::string chain =
      "{{$d := dict}}{{$top := $d}}{{range until 20000}}{{$n := dict}}"
      "{{$_ := set $d \"c\" $n}}{{$d = $n}}{{end}}";
  // Nothing reads the chain here, so the row is about building and releasing it: release must not
  // use stack for every level.
  EXPECT_EQ(RenderOverData(chain + "done"), "done");
  // Printing, encoding and copying each refuse the chain with an error. The first calls it too
  // large, the other two nested too deeply.
  EXPECT_THAT(RenderOverData(chain + "{{$top}}"), HasSubstr("too large to print"));
  EXPECT_THAT(RenderOverData(chain + "{{toJson $top}}"), HasSubstr("nested too deeply"));
  EXPECT_THAT(RenderOverData(chain + "{{deepCopy $top}}"), HasSubstr("nested too deeply"));
}

// Work that builds nothing lasting still counts: formatting shared values
// again and again, failing JSON attempts, hashing a large text in a loop.
TEST(TemplateTest, WorkIsBounded) {
  Limits limits;
  // 16 << 20 is 16777216, the number the messages below repeat.
  limits.max_total_bytes = 16 << 20;
  // Thirty doublings: about thirty lists in memory that stand for 2^30 elements as text.
  const std::string dag = "{{$a := list 1}}{{range until 30}}{{$a = list $a $a}}{{end}}";
  // The joined text goes into $_ and is never printed, so the output limit cannot be what ends the
  // loop.
  EXPECT_THAT(RenderOverData(dag + "{{range until 100000}}{{$_ := join \",\" (list $a $a)}}{{end}}",
                             Data(), limits),
              HasSubstr("too large to format"));
  // NaN has no JSON form, so each toJson fails, but only after the 500000 characters before it. If
  // such an attempt costs about that many bytes, fewer than 40 of them use up the total.
  EXPECT_THAT(RenderOverData("{{$l := list (repeat 500000 \"x\") (float64 \"NaN\")}}"
                             "{{range until 100000}}{{$_ := toJson $l}}{{end}}",
                             Data(), limits),
              HasSubstr("values exceed the limit of 16777216 bytes"));
  // A SHA-256 digest is 64 hex digits, so 100000 results come to 6400000 bytes and would stay
  // under the total. The limit is reached only because the million bytes hashed on each pass count
  // too, which ends the loop after some 16 passes.
  EXPECT_THAT(
      RenderOverData("{{$b := repeat 1000000 \"x\"}}{{range until 100000}}{{$_ := sha256sum $b}}"
                     "{{end}}",
                     Data(), limits),
      HasSubstr("values exceed the limit of 16777216 bytes"));
}

// Exact decimals grow with every operand (digits by the product's factors,
// a quotient by the divisor's exponent): the digits are bounded like a
// text, the arithmetic like work.
TEST(TemplateTest, ExactDecimalsAreBounded) {
  Limits limits;
  // Here this bounds the digits of a number as well as the bytes of a text.
  limits.max_value_bytes = 4096;
  limits.max_total_bytes = 1 << 20;
  // Each factor has 16 decimals, so the exact product of 300 needs 4800 of them, more than the
  // 4096 allowed.
  EXPECT_THAT(RenderOverData("{{mulf " + Repeat("1.2345678901234567 ", 300) + "}}", Data(), limits),
              HasSubstr("digits exceeds the limit of 4096 digits"));
  // Dividing by 5e-324 multiplies by 2e323. Thirteen such steps already give a number 4203 digits
  // long, and the row asks for 200.
  EXPECT_THAT(RenderOverData("{{divf 1 " + Repeat("5e-324 ", 200) + "}}", Data(), limits),
              HasSubstr("exceeds the limit"));
  // The counterpart that must pass: 100 factors of 1.5 need 100 decimals, far below the bound, and
  // the exact result is rounded only when it is shown as a float.
  EXPECT_EQ(RenderOverData("{{mulf " + Repeat("1.5 ", 100) + "}}", Data(), limits),
            "4.065611775352152e+17");
}

TEST(TemplateTest, StepsAreBounded) {
  Limits limits;
  // Only the steps are lowered; sizes keep their defaults, so they do not interfere with the loop
  // below.
  limits.max_steps = 100000;
  // The inner range has an empty body and would run 1000 times 1000 passes. It produces no output
  // and keeps no value, which leaves the step count as the one thing that can end it.
  EXPECT_THAT(
      RenderOverData("{{range until 1000}}{{range until 1000}}{{end}}{{end}}", Data(), limits),
      HasSubstr("execution exceeds the limit of 100000 steps"));
  // A fresh object, so that the default step limit applies again and the byte total is the bound
  // under test.
  Limits small;
  // Appending copies the list, so the elements copied add up as 1 + 2 + 3 and so on. By pass 1448
  // the sum is 1049076, already above 1048576 even at a single byte for each.
  small.max_total_bytes = 1 << 20;
  // Growing a list one copy at a time adds up.
  EXPECT_THAT(RenderOverData("{{$l := list}}{{range until 100000}}{{$l = append $l .}}{{end}}",
                             Data(), small),
              HasSubstr("values exceed the limit of 1048576 bytes"));
  // deepCopy would have to write out all 2^60 elements behind the sixty shared lists, so the total
  // must be checked while copying and not at the end.
  EXPECT_THAT(RenderOverData("{{$a := list 1}}{{range until 60}}{{$a = list $a $a}}{{end}}"
                             "{{$b := deepCopy $a}}",
                             Data(), small),
              HasSubstr("values exceed the limit"));
}

}  // namespace
}  // namespace platform::template_

namespace platform::template_ {
namespace {

// The deepest recursion the limits allow: nested templates, each nesting
// control structures to the parse limit, must fit a thread's stack.
TEST(TemplateTest, DeepestNestingFitsTheStack) {
  // The template r is made to call itself without end, from inside 50 nested ifs.
  std::string body = "{{define \"r\"}}";
  // The condition 1 is always true, so every level is entered on every call. Fifty levels stay
  // within the parse limit, which 150 exceed in the table above.
  for (int i = 0; i < 50; ++i) body += "{{if 1}}";
  // The 48 pairs of parentheses around dot add expression depth to the same call, and the argument
  // they hold is passed on unchanged.
  body += "{{template \"r\" " + std::string(48, '(') + "." + std::string(48, ')') + "}}";
  for (int i = 0; i < 50; ++i) body += "{{end}}";
  // The first {{end}} closes the define; the call after it starts the recursion.
  body += "{{end}}{{template \"r\" 1}}";
  // Fifty ifs for each call reach the nesting limit of 1000 after about 20 calls, well before the
  // limit of 100 nested templates. The wanted message shows which of the two stopped the run; a
  // stack overflow would end the test program instead.
  EXPECT_THAT(RenderOverData(body), HasSubstr("exceeded maximum nesting depth (1000)"));
}

}  // namespace
}  // namespace platform::template_
