// The function library, family by family.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "platform/template/template.h"
#include "platform/template/testing/test_util.h"

namespace platform::template_ {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using testing::Case;
using testing::Render;

class FuncTest : public ::testing::TestWithParam<Case> {};

TEST_P(FuncTest, Renders) { EXPECT_EQ(Render(GetParam().text), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Strings, FuncTest,
    ::testing::Values(
        Case{"{{trim \"  a b \\n\"}}|{{trimAll \"$\" \"$5.00$\"}}|{{trimPrefix \"-\" \"-x\"}}|"
             "{{trimSuffix \"-\" \"x-\"}}",
             "a b|5.00|x|x"},
        Case{"{{upper \"héllo\"}} {{lower \"ÀBC\"}} {{title \"hello world-foo\"}} "
             "{{untitle \"Hello World\"}}",
             "HÉLLO àbc Hello World-Foo hello world"},
        Case{"{{repeat 3 \"ab\"}} {{substr 1 3 \"hello\"}} {{substr -1 3 \"hello\"}} "
             "{{substr 2 99 \"hello\"}}",
             "ababab el hel llo"},
        Case{"{{nospace \"a b\\tc\"}} {{trunc 3 \"hello\"}} {{trunc -3 \"hello\"}} "
             "{{trunc 9 \"hi\"}}",
             "abc hel llo hi"},
        Case{"{{abbrev 5 \"hello world\"}} {{abbrev 20 \"hi\"}} "
             "{{abbrevboth 5 10 \"1234 5678 9123\"}}",
             "he... hi ...5678..."},
        Case{"{{initials \"First Try\"}} {{swapcase \"Hello\"}}", "FT hELLO"},
        Case{"{{wrap 5 \"Hello World\"}}|{{wrapWith 5 \"\\t\" \"Hello World\"}}|"
             "{{wrapWith 3 \"-\" \"abcdefg\"}}",
             "Hello\nWorld|Hello\tWorld|abc-def-g"},
        Case{"{{contains \"cat\" \"catch\"}} {{hasPrefix \"ca\" \"cat\"}} "
             "{{hasSuffix \"x\" \"cat\"}}",
             "true true false"},
        Case{"{{quote \"a\" 1 nil}} {{squote \"a\"}} {{cat \"a\" 1 nil \"b\"}}",
             "\"a\" \"1\" 'a' a 1 b"},
        Case{"{{indent 2 \"a\\nb\"}}|{{nindent 2 \"a\"}}", "  a\n  b|\n  a"},
        Case{"{{replace \"a\" \"b\" \"aaa\"}} {{replace \"\" \"-\" \"ab\"}}", "bbb -a-b-"},
        Case{"{{plural \"one\" \"many\" 1}} {{plural \"one\" \"many\" 2}}", "one many"},
        Case{"{{snakecase \"FirstName\"}} {{snakecase \"HTTPServer\"}} {{kebabcase \"FirstName\"}} "
             "{{camelcase \"http_server\"}} {{camelcase \"GOLANG_IS_GREAT\"}}",
             "first_name http_server first-name HttpServer GolangIsGreat"},
        Case{"{{$p := split \"$\" \"a$b\"}}{{$p._0}}{{$p._1}} {{splitList \",\" \"a,b\"}} "
             "{{$q := splitn \",\" 2 \"a,b,c\"}}{{$q._1}}",
             "ab [a b] b,c"},
        Case{"{{join \"-\" (list 1 \"a\" nil)}} {{join \",\" \"x\"}} {{sortAlpha (list \"b\" \"a\" "
             "3)}}",
             "1-a x [3 a b]"}));

INSTANTIATE_TEST_SUITE_P(
    Conversion, FuncTest,
    ::testing::Values(
        Case{"{{atoi \"42\"}} {{atoi \"x\"}} {{int \"0x10\"}} {{int 3.9}} {{int64 \"12\"}} "
             "{{float64 \"1.5\"}} {{int true}}",
             "42 0 16 3 12 1.5 1"},
        Case{"{{typeOf (int 1)}} {{typeOf (int64 1)}} {{typeOf (float64 1)}} {{typeOf (list)}} "
             "{{typeOf (dict)}} {{typeOf (splitList \",\" \"\")}} {{typeOf nil}}",
             "int int64 float64 []interface {} map[string]interface {} []string <nil>"},
        Case{"{{toString 1.5}} {{toString (list 1)}}", "1.5 [1]"},
        Case{"{{default \"d\" .missing}} {{default \"d\" \"\"}} {{default \"d\" \"x\"}} "
             "{{default 5 0}}",
             "d d x 5"},
        Case{"{{empty 0}} {{empty (list)}} {{empty \"a\"}} {{empty .missing}} {{empty (dict)}}",
             "true true false true true"},
        Case{"{{coalesce 0 \"\" \"x\"}} {{all 1 \"a\"}} {{all 1 0}} {{any 0 \"\"}} {{any 0 1}}",
             "x true false false true"},
        Case{"{{ternary \"a\" \"b\" true}} {{ternary \"a\" \"b\" false}}", "a b"},
        Case{"{{toJson (dict \"b\" (list 1 2.5 \"<&>\" nil true) \"a\" 1)}}",
             "{\"a\":1,\"b\":[1,2.5,\"\\u003c\\u0026\\u003e\",null,true]}"},
        Case{"{{toRawJson (list \"<&>\")}} {{toJson 1e21}} {{toJson 0.0000001}}",
             "[\"<&>\"] 1e+21 1e-7"},
        Case{"{{toPrettyJson (dict \"a\" (list 1) \"b\" (dict))}}",
             "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}"},
        Case{"{{toJson (float64 \"NaN\")}}|{{mustToJson 1}}", "|1"},
        Case{"{{kindOf (list)}} {{kindOf (dict)}} {{kindOf 1}} {{kindIs \"string\" \"x\"}}",
             "slice map int true"},
        Case{"{{deepEqual (list 1 (dict \"a\" 2)) (list 1 (dict \"a\" 2))}} {{deepEqual 1 (int64 "
             "1)}}",
             "true false"},
        Case{"{{$a := dict \"x\" (dict \"y\" 1)}}{{$b := deepCopy $a}}{{$_ := set $b.x \"y\" 2}}"
             "{{$a.x.y}}{{$b.x.y}}",
             "12"}));

INSTANTIATE_TEST_SUITE_P(
    Lists, FuncTest,
    ::testing::Values(
        Case{"{{list 1 \"a\"}} {{first (list 1 2)}} {{last (list 1 2)}} {{rest (list 1 2 3)}} "
             "{{initial (list 1 2 3)}} {{first (list)}}",
             "[1 a] 1 2 [2 3] [1 2] <no value>"},
        Case{"{{append (list 1) 2}} {{prepend (list 1) 0}} {{concat (list 1) (list 2 3)}} "
             "{{mustAppend (list) 1}}",
             "[1 2] [0 1] [1 2 3] [1]"},
        Case{"{{reverse (list 1 2 3)}} {{uniq (list 1 1 2 1)}} {{without (list 1 2 3 2) 2}}",
             "[3 2 1] [1 2] [1 3]"},
        Case{"{{has 2 (list 1 2)}} {{has 3 (list 1 2)}} {{has 1 nil}} {{compact (list 0 1 \"\" "
             "\"a\")}}",
             "true false false [1 a]"},
        Case{"{{chunk 2 (list 1 2 3)}} {{typeOf (chunk 2 (list 1))}}",
             "[[1 2] [3]] [][]interface {}"},
        Case{"{{until 3}} {{until -2}} {{untilStep 1 10 3}} {{untilStep 5 0 -2}} {{typeOf (until "
             "1)}}",
             "[0 1 2] [0 -1] [1 4 7] [5 3 1] []int"},
        Case{"{{seq 3}}|{{seq 5 2}}|{{seq 0 2 6}}|{{seq}}|{{seq -1}}",
             "1 2 3|5 4 3 2|0 2 4 6||1 0 -1"},
        Case{"{{first \"x\"}}",
             "ERROR: template: t:1:2: executing \"t\" at <first \"x\">: error "
             "calling first: Cannot find first on type string"},
        Case{"{{mustRest 1}}",
             "ERROR: template: t:1:2: executing \"t\" at <mustRest 1>: error "
             "calling mustRest: Cannot find rest on type int"}));

INSTANTIATE_TEST_SUITE_P(
    Dicts, FuncTest,
    ::testing::Values(
        Case{"{{$d := dict \"a\" 1 \"b\" 2}}{{get $d \"a\"}} {{get $d \"z\"}}|{{hasKey $d \"b\"}}",
             "1 |true"},
        Case{"{{$d := dict}}{{$_ := set $d \"k\" \"v\"}}{{$d.k}}{{$_ := unset $d \"k\"}}{{len $d}}",
             "v0"},
        Case{"{{dict \"a\" 1 \"b\"}} {{dict 1 2}}", "map[a:1 b:] map[1:2]"},
        Case{"{{pluck \"a\" (dict \"a\" 1) (dict \"b\" 2) (dict \"a\" 3)}}", "[1 3]"},
        Case{"{{dig \"a\" \"b\" \"def\" (dict \"a\" (dict \"b\" \"found\"))}} "
             "{{dig \"a\" \"x\" \"def\" (dict \"a\" (dict))}}",
             "found def"},
        Case{"{{merge (dict \"a\" 1 \"c\" \"\") (dict \"a\" 2 \"b\" 3 \"c\" 4)}} "
             "{{mergeOverwrite (dict \"a\" 1) (dict \"a\" 2 \"b\" 3)}}",
             "map[a:1 b:3 c:4] map[a:2 b:3]"},
        Case{"{{merge (dict \"x\" (dict \"a\" 1)) (dict \"x\" (dict \"b\" 2))}}",
             "map[x:map[a:1 b:2]]"},
        Case{"{{keys (dict \"b\" 1 \"a\" 2)}} {{values (dict \"b\" 1 \"a\" 2)}}", "[a b] [2 1]"},
        Case{"{{pick (dict \"a\" 1 \"b\" 2) \"a\"}} {{omit (dict \"a\" 1 \"b\" 2) \"a\"}}",
             "map[a:1] map[b:2]"},
        // A nil map reads as empty and cannot be written.
        Case{"{{get nil \"a\"}}|{{hasKey nil \"a\"}}|{{keys nil}}|{{unset nil \"a\"}}",
             "|false|[]|map[]"},
        Case{"{{set nil \"a\" 1}}",
             "ERROR: template: t:1:2: executing \"t\" at <set nil \"a\" 1>: "
             "error calling set: assignment to entry in nil map"}));

INSTANTIATE_TEST_SUITE_P(
    Maths, FuncTest,
    ::testing::Values(
        Case{"{{add 1 2 3}} {{add1 1}} {{sub 5 3}} {{mul 2 3 4}} {{div 7 2}} {{mod 7 2}} "
             "{{max 1 5 3}} {{min 4 2 8}} {{add \"3\" 2.9}}",
             "6 2 2 24 3 1 5 2 5"},
        Case{"{{typeOf (add 1 2)}} {{typeOf (addf 1 2)}}", "int64 float64"},
        Case{"{{floor 1.7}} {{ceil 1.2}} {{round 3.14159 2}} {{round 2.5 0}}", "1 2 3.14 3"},
        Case{"{{addf 1.1 2.2}} {{subf 1.5 0.2}} {{mulf 1.1 3}} {{divf 2 3}} {{add1f 1.5}} "
             "{{maxf 1.5 2.5}} {{minf 1.5 2.5}}",
             "3.3 1.3 3.3 0.6666666666666667 2.5 2.5 1.5"},
        // Exact decimals, rounded once at the end.
        Case{"{{divf 352.385 1.1 0.3}} {{addf 1e20 1 -1e20}} {{mulf -1e-300 1e-300}} "
             "{{divf 5e-17 1}} {{addf 1e308 5e-324 -1e308}}",
             "1067.8333333333333 1 -0 1e-16 5e-324"},
        Case{"{{add 9223372036854775807 1}}", "-9223372036854775808"},
        Case{"{{div 1 0}}",
             "ERROR: template: t:1:2: executing \"t\" at <div 1 0>: error calling "
             "div: runtime error: integer divide by zero"}));

INSTANTIATE_TEST_SUITE_P(
    Encoding, FuncTest,
    ::testing::Values(Case{"{{b64enc \"hello\"}} {{b64dec \"aGVsbG8=\"}} {{b64dec \"!!\"}}",
                           "aGVsbG8= hello illegal base64 data at input byte 0"},
                      Case{"{{b32enc \"hello\"}} {{b32dec \"NBSWY3DP\"}} {{b32enc \"a\"}}",
                           "NBSWY3DP hello ME======"},
                      Case{"{{sha1sum \"abc\"}}", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                      Case{"{{sha256sum \"abc\"}}",
                           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      Case{"{{adler32sum \"Wikipedia\"}}", "300286872"}));

INSTANTIATE_TEST_SUITE_P(
    Regex, FuncTest,
    ::testing::Values(
        Case{"{{regexMatch \"^a.c$\" \"abc\"}} {{regexMatch \"(\" \"x\"}}", "true false"},
        Case{"{{regexFindAll \"a.\" \"abacad\" -1}} {{regexFindAll \"a.\" \"abacad\" 2}} "
             "{{regexFind \"b+\" \"abbbc\"}}",
             "[ab ac ad] [ab ac] bbb"},
        Case{"{{regexReplaceAll \"a(x*)b\" \"-ab-axxb-\" \"${1}W\"}} "
             "{{regexReplaceAll \"a(x*)b\" \"-ab-axxb-\" \"$1W\"}} "
             "{{regexReplaceAll \"a(?P<x>x*)b\" \"-axb-\" \"<$x>\"}} "
             "{{regexReplaceAllLiteral \"a(x*)b\" \"-ab-axxb-\" \"${1}\"}}",
             "-W-xxW- --- -<x>- -${1}-${1}-"},
        Case{"{{regexReplaceAll \"x*\" \"abc\" \"-\"}}", "-a-b-c-"},
        Case{"{{regexSplit \"z+\" \"pizza\" -1}} {{regexSplit \"z+\" \"pizza\" 1}} "
             "{{regexSplit \"\" \"abc\" -1}}",
             "[pi a] [pizza] [a b c]"},
        Case{"{{regexQuoteMeta \"1.5+2\"}}", "1\\.5\\+2"},
        // The reference syntax and its reading of the subject.
        Case{"{{regexReplaceAll \"(?<y>a)|(?P<y>b)\" \"ab\" \"<$y>\"}} {{regexMatch \"\\\\C\" "
             "\"a\"}} "
             "{{regexMatch \".\" \"\\xff\"}} {{regexReplaceAll \"\\\\B\" \"a\u00e9\" \"X\"}} "
             "{{regexSplit \"a\" \"bab\" 0 | toJson}}",
             "<a><b> false true a\u00e9X null"}));

INSTANTIATE_TEST_SUITE_P(
    Semver, FuncTest,
    ::testing::Values(
        Case{"{{(semver \"1.2.3-beta.1+b1\").Major}} {{(semver \"v1.2\").Minor}} "
             "{{(semver \"1.2.3-beta.1\").Prerelease}} {{semver \"1.2\"}} {{(semver "
             "\"1.2.3+m\").Metadata}}",
             "1 2 beta.1 1.2.0 m"},
        Case{"{{semverCompare \"^1.2.0\" \"1.5.0\"}} {{semverCompare \"~1.2.0\" \"1.3.0\"}} "
             "{{semverCompare \">=1.0, <2.0\" \"1.9.9\"}} {{semverCompare \"1.x || >=3\" "
             "\"3.1.0\"}} "
             "{{semverCompare \">1.0\" \"1.1.0-beta\"}} {{semverCompare \"1.2 - 1.4\" \"1.4.0\"}} "
             "{{semverCompare \"^0.2.3\" \"0.3.0\"}} {{semverCompare \">= 1.2.3-0\" "
             "\"1.2.3-alpha\"}}",
             "true false true true false true false true"},
        Case{"{{semver \"bad\"}}",
             "ERROR: template: t:1:2: executing \"t\" at <semver \"bad\">: "
             "error calling semver: Invalid Semantic Version"},
        Case{"{{semverCompare \"!!\" \"1.0.0\"}}",
             "ERROR: template: t:1:2: executing \"t\" at <semverCompare \"!!\" \"...>: error "
             "calling semverCompare: improper constraint: !!"},
        // A wild major compares with 0.0.0.
        Case{"{{semverCompare \"^*\" \"1.0.0\"}} {{semverCompare \">*\" \"0.0.0\"}} "
             "{{semverCompare \"1.2 - x\" \"1.5.0\"}} {{semverCompare \"!=*\" \"0.0.0\"}} "
             "{{semverCompare \"<=x\" \"0.0.5\"}} {{semverCompare \"1.x.3\" \"1.5.0\"}}",
             "false false false false true true"},
        Case{"{{semver \"V1.2.3\"}}",
             "ERROR: template: t:1:2: executing \"t\" at <semver \"V1.2.3\">: "
             "error calling semver: Invalid Semantic Version"}));

INSTANTIATE_TEST_SUITE_P(
    MoreStrings, FuncTest,
    ::testing::Values(
        Case{"{{trimall \"$\" \"$5.00$\"}} {{hello}}", "5.00 Hello!"},
        Case{"{{toStrings (list 1 \"a\" nil 2.5)}} {{typeOf (toStrings 1)}} {{toStrings nil}} "
             "{{len (toStrings (splitList \",\" \"a,b\"))}}",
             "[1 a 2.5] []string [] 2"}));

INSTANTIATE_TEST_SUITE_P(
    Reflection, FuncTest,
    ::testing::Values(Case{
        "{{typeIs \"int\" 1}} {{typeIs \"int64\" 1}} {{typeIs \"<nil>\" nil}} "
        "{{typeIs \"[]string\" (toStrings 1)}} {{typeIs \"semver.Version\" (semver \"1.0.0\")}} "
        "{{typeIsLike \"semver.Version\" (semver \"1.0.0\")}} {{typeIsLike \"int\" 1}} "
        "{{typeIsLike \"*int\" 1}}",
        "true false true true false true true false"}));

// Read as Go's decoder reads JSON into an interface {}: numbers are
// float64, the last repeated key wins, bad UTF-8 and lone surrogates are
// U+FFFD; the plain form gives nil where the must- form fails.
INSTANTIATE_TEST_SUITE_P(
    FromJSON, FuncTest,
    ::testing::Values(
        Case{
            R"({{$j := fromJson "{\"a\":1,\"b\":[true,null,\"x\"],\"a\":2}"}}{{$j}} {{typeOf $j.a}} {{typeOf $j.b}})",
            "map[a:2 b:[true <nil> x]] float64 []interface {}"},
        Case{
            R"({{mustFromJson "\"\\ud800x\\udc00\\ud83d\\ude00\""}}|{{fromJson "\"\xff\""}}|{{fromJson " -0 "}}|{{fromJson "1e-400"}}|{{fromJson "{}"}}|{{fromJson "[]"}})",
            "\xEF\xBF\xBDx\xEF\xBF\xBD\xF0\x9F\x98\x80|\xEF\xBF\xBD|-0|0|map[]|[]"},
        // A number past float64 reads as nil; only the must- form fails.
        Case{R"({{fromJson "[1e400, 2]"}}|{{fromJson "tru"}}|{{fromJson ""}})",
             "[<nil> 2]|<no value>|<no value>"},
        Case{R"({{mustFromJson "[1e400, 2]"}})",
             "ERROR: template: t:1:2: executing \"t\" at <mustFromJson \"[1e400...>: error "
             "calling mustFromJson: json: cannot unmarshal number 1e400 into Go value of type "
             "float64"}));

INSTANTIATE_TEST_SUITE_P(
    MoreLists, FuncTest,
    ::testing::Values(Case{"{{tuple 1 \"a\"}} {{push (list 1) 2}} {{mustPush (list) 1}}",
                           "[1 a] [1 2] [1]"},
                      Case{"{{mustSlice (list 1 2 3) 1}} {{mustSlice (list 1 2 3) \"1\" 2.9}} "
                           "{{mustSlice (list 1 2 3)}} {{mustSlice (list) 5}} "
                           "{{typeOf (mustSlice (splitList \",\" \"a,b\") 1)}}",
                           "[2 3] [2] [1 2 3] <no value> []string"},
                      Case{"{{mustSlice \"abc\" 1}}",
                           "ERROR: template: t:1:2: executing \"t\" at <mustSlice \"abc\" 1>: "
                           "error calling mustSlice: list should be type of slice or array but "
                           "string"},
                      Case{"{{mustSlice (list 1) 0 2}}",
                           "ERROR: template: t:1:2: executing \"t\" at <mustSlice (list 1) 0...>: "
                           "error calling mustSlice: reflect.Value.Slice: slice index out of "
                           "bounds"},
                      Case{"{{mustPush 1 2}}",
                           "ERROR: template: t:1:2: executing \"t\" at <mustPush 1 2>: error "
                           "calling mustPush: Cannot push on type int"}));

INSTANTIATE_TEST_SUITE_P(MoreMaths, FuncTest,
                         ::testing::Values(Case{
                             "{{biggest 1 5 3}} {{toDecimal \"0777\"}} {{toDecimal 777}} "
                             "{{toDecimal \"-17\"}} {{toDecimal \"8\"}} {{toDecimal \"1_0\"}} "
                             "{{toDecimal \"\"}} {{typeOf (toDecimal 1)}} "
                             "{{toDecimal \"777777777777777777777\"}} "
                             "{{toDecimal \"1000000000000000000000\"}} "
                             "{{toDecimal \"-1000000000000000000000\"}}",
                             "5 511 511 -15 0 0 0 int64 9223372036854775807 0 "
                             "-9223372036854775808"}));

INSTANTIATE_TEST_SUITE_P(
    MoreEncoding, FuncTest,
    ::testing::Values(Case{
        "{{sha512sum \"abc\"}}",
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a"
        "274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"}));

INSTANTIATE_TEST_SUITE_P(
    Paths, FuncTest,
    ::testing::Values(
        Case{"{{base \"a/b/\"}} {{base \"\"}} {{base \"//\"}} {{dir \"a/b/\"}} {{dir \"x\"}} "
             "{{dir \"/a\"}} {{dir \"../../x\"}}",
             "b . / a/b . / ../.."},
        Case{
            "{{clean \"/a//b/./c/\"}} {{clean \"../../x\"}} {{clean \"/../x\"}} {{clean \"a/..\"}} "
            "{{clean \"\"}} {{clean \"a/b/../c\"}}",
            "/a/b/c ../../x /x . . a/c"},
        Case{"{{ext \"x/y.tar.gz\"}}|{{ext \".bashrc\"}}|{{ext \"x.d/y\"}}|{{isAbs \"/x\"}}|"
             "{{isAbs \"x\"}}|{{isAbs \"\"}}",
             ".gz|.bashrc||true|false|false"},
        Case{"{{osBase \"a/b\"}} {{osDir \"/a/b\"}} {{osClean \"a/../..\"}} {{osExt \"f.txt\"}} "
             "{{osIsAbs \"/rel\"}}",
             "b /a .. .txt true"}));

// URLs split and joined as Go's net/url does.
INSTANTIATE_TEST_SUITE_P(
    URLs, FuncTest,
    ::testing::Values(
        Case{"{{urlParse \"https://user:pa%20ss@example.com:8443/a/b%2Fc?x=1&y=2#frag%21\"}}",
             "map[fragment:frag! host:example.com:8443 hostname:example.com opaque: path:/a/b/c "
             "query:x=1&y=2 scheme:https userinfo:user:pa%20ss]"},
        Case{"{{(urlParse \"mailto:joe@example.com\").opaque}}|"
             "{{(urlParse \"http://[fe80::1%25en0]/\").hostname}}|"
             "{{(urlParse \"http://u@h@x/\").userinfo}}|{{(urlParse \"HTTP://Host/?\").scheme}}|"
             "{{(urlParse \"//host/p\").host}}|{{(urlParse \"*\").path}}|"
             "{{(urlParse \"http://[::1]:80/x\").hostname}}",
             "joe@example.com|fe80::1%en0|u%40h|http|host|*|::1"},
        Case{
            "{{urlJoin (dict \"scheme\" \"https\" \"host\" \"example.com:8443\" \"path\" \"/a b?\" "
            "\"query\" \"x=1\" \"fragment\" \"f g#\" \"userinfo\" \"user:p%20ss\")}}",
            "https://user:p%20ss@example.com:8443/a%20b%3F?x=1#f%20g%23"},
        Case{"{{urlJoin (dict \"path\" \"a:b/c\")}}|{{urlJoin (dict \"scheme\" \"mailto\" "
             "\"opaque\" "
             "\"joe@example.com\")}}|{{urlJoin (dict \"scheme\" \"http\" \"host\" \"h\" \"path\" "
             "\"rel\")}}|{{urlJoin (dict \"scheme\" \"http\" \"path\" \"/p\")}}|{{urlJoin (dict)}}|"
             "{{urlJoin (dict \"scheme\" \"http\" \"host\" \"h\\u00e9\" \"path\" \"/\\u00e9\" "
             "\"query\" \"\\u00e9\" \"fragment\" \"\\u00e9!\" \"userinfo\" \"u@x\")}}",
             "./a:b/c|mailto:joe@example.com|http://h/rel|http:///p||"
             "http://u%40x@h%C3%A9/%C3%A9?\xC3\xA9#%C3%A9!"},
        Case{"{{urlJoin (urlParse \"https://u:p@h:1/a%20b?q=1#f\")}}",
             "https://u:p@h:1/a%20b?q=1#f"}));

// Instants are Unix seconds; the zone comes from the system's database, and
// one that cannot be loaded is UTC.
INSTANTIATE_TEST_SUITE_P(
    Dates, FuncTest,
    ::testing::Values(
        Case{"{{dateInZone \"2006-01-02 15:04:05 MST\" 1711846800 \"Europe/Berlin\"}}|"
             "{{date_in_zone \"Jan 2 15:04 -07:00\" 4118067600 \"America/New_York\"}}|"
             "{{dateInZone \"Jan 2 15:04 MST\" 4102444800 \"Australia/Sydney\"}}|"
             "{{htmlDateInZone 1700000000 \"Pacific/Chatham\"}}",
             "2024-03-31 03:00:00 CEST|Jun 30 15:40 -04:00|Jan 1 11:00 AEDT|2023-11-15"},
        // Before the first transition, and zones with no abbreviation of
        // letters.
        Case{"{{dateInZone \"2006-01-02 15:04:05 MST Z07:00:00\" -62135596801 \"Europe/Berlin\"}}|"
             "{{dateInZone \"15:04 MST\" 0 \"Etc/GMT+5\"}}|{{dateInZone \"15:04 MST\" 1711846800 "
             "\"America/St_Johns\"}}",
             "0001-01-01 00:53:27 LMT +00:53:28|19:00 -05|22:30 NDT"},
        Case{"{{dateInZone \"15:04 MST Z07:00\" 0 \"Nope/Zone\"}}|{{dateInZone \"15:04 MST\" 0 "
             "\"../etc/passwd\"}}|{{dateInZone \"15:04 MST\" 0 \"\"}}|{{dateInZone \"15:04 MST\" "
             "0 \"/etc/passwd\"}}|{{dateInZone \"15:04 MST\" 0 \"zone1970.tab\"}}|"
             "{{dateInZone \"15:04 MST\" 0 \"localtime\"}}|"
             "{{dateInZone \"15:04 MST\" 0 \"America\"}}",
             "00:00 UTC Z|00:00 UTC|00:00 UTC|00:00 UTC|00:00 UTC|00:00 UTC|00:00 UTC"},
        // Every layout element.
        Case{"{{dateInZone \"Mon Monday Jan January 01 1 02 2 _2 __2 002 15 03 3 04 4 05 5 2006 06 "
             "PM pm MST -0700 -07:00 -07 -070000 -07:00:00 Z0700 Z07:00 Z07 Z070000 Z07:00:00 .000 "
             ",00 .999 .9 _2006 Janet Mond\" 1711846800 \"America/New_York\"}}",
             "Sat Saturday Mar March 03 3 30 30 30  90 090 21 09 9 00 0 00 0 2024 24 PM pm EDT "
             "-0400 -04:00 -04 -040000 -04:00:00 -0400 -04:00 -04 -040000 -04:00:00 .000 ,00   "
             "_2024 Janet Mond"},
        Case{
            "{{dateInZone \"2006\" \"2024\" \"UTC\"}}",
            "ERROR: template: t:1:2: executing \"t\" at <dateInZone \"2006\" \"2...>: "
            "error calling dateInZone: the date must be Unix seconds (int or int64), not string"}));

INSTANTIATE_TEST_SUITE_P(
    Durations, FuncTest,
    ::testing::Values(
        // Seconds as an int64 or its text; other values are 0.
        Case{"{{duration \"95\"}} {{duration \"-95\"}} {{duration (int64 3600)}} {{duration 95}} "
             "{{duration \"99999999999999999999x\"}} {{duration \"9999999999999999999x\"}} "
             "{{duration \"1.5\"}} {{duration \"+1\"}}",
             "1m35s -1m35s 1h0m0s 0s -1s 0s 0s 1s"},
        // A duration text or int64 nanoseconds, in its largest whole unit.
        Case{"{{durationRound \"2h10m5s\"}} {{durationRound \"2400h10m5s\"}} {{durationRound "
             "\"-3h\"}} {{durationRound \"1s\"}} {{durationRound \"8761h\"}} {{durationRound "
             "\"x\"}} {{durationRound (int64 61000000000)}} {{durationRound 61000000000}} "
             "{{durationRound \"25h\"}}",
             "2h 3mo 3h 0s 1y 0s 1m 0s 1d"}));

// A self-signed certificate and its key, both base64-encoded PEM.
std::pair<std::string, std::string> MakeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, n);
    BIO_free(b);
    return s;
  };
  std::string cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  std::string k =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, k};
}

std::string B64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), s.size());
  out.resize(n);
  return out;
}

TEST(CryptoTest, BuildCustomCert) {
  auto [cert, key] = MakeCertificate();
  nlohmann::json data = {{"cert", B64(cert)}, {"key", B64(key)}};
  EXPECT_EQ(Render("{{$c := buildCustomCert .cert .key}}{{$c.Cert}}{{$c.Key}}", data), cert + key);
  EXPECT_THAT(Render("{{buildCustomCert \"!\" .key}}", data),
              HasSubstr("error calling buildCustomCert: unable to decode base64 certificate"));
  EXPECT_THAT(Render("{{buildCustomCert .key .key}}", data),
              HasSubstr("error parsing certificate"));
  EXPECT_THAT(Render("{{buildCustomCert .cert .cert}}", data),
              HasSubstr("error parsing private key"));
}

TEST(CryptoTest, DecryptAES) {
  // AES-256-CBC with the password zero-padded to 32 bytes, the IV in
  // front and PKCS#7 padding.
  std::string key(32, '\0');
  key.replace(0, 9, "secretkey");
  std::string iv = "0123456789abcdef";
  std::string plain = "hello, world";
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string ct(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ct.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  ct.resize(n1 + n2);
  nlohmann::json data = {{"ct", B64(iv + ct)}};
  EXPECT_EQ(Render("{{.ct | decryptAES \"secretkey\"}}", data), plain);
  EXPECT_THAT(Render("{{decryptAES \"k\" \"AAAA\"}}"), HasSubstr("ciphertext too short"));
  EXPECT_THAT(Render("{{decryptAES \"k\" \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\"}}"),
              HasSubstr("error calling decryptAES"));
}

TEST(CryptoTest, DerivePassword) {
  // The published test vector of the algorithm, and other templates.
  EXPECT_EQ(Render("{{derivePassword 1 \"long\" \"banana colored duckling\" \"Robert Lee "
                   "Mitchell\" \"masterpasswordapp.com\"}}|{{derivePassword 2 \"long\" \"banana "
                   "colored duckling\" \"Robert Lee Mitchell\" \"masterpasswordapp.com\"}}|"
                   "{{derivePassword 1 \"pin\" \"banana colored duckling\" \"Robert Lee Mitchell\" "
                   "\"masterpasswordapp.com\"}}"),
            "Jejr5[RepuSosp|GornJuci5/Zafs|7662");
  EXPECT_EQ(Render("{{derivePassword 1 \"nope\" \"p\" \"u\" \"s\"}}"),
            "cannot find password template nope");
  EXPECT_THAT(Render("{{derivePassword -1 \"long\" \"p\" \"u\" \"s\"}}"),
              HasSubstr("expected unsigned integer; found -1"));
  // Each derivation counts against the execution's work.
  Limits small;
  small.max_total_bytes = 6 << 20;
  EXPECT_THAT(Render("{{range until 2}}{{derivePassword 1 \"pin\" \"p\" \"u\" \"s\"}}{{end}}",
                     nlohmann::json::object(), small),
              HasSubstr("values exceed the limit"));
}

// Zone files read count against the execution's work.
TEST(DateTest, ZoneReadsAreBounded) {
  Limits small;
  small.max_total_bytes = 64 << 10;
  EXPECT_THAT(Render("{{range until 100}}{{dateInZone \"2006\" 0 \"Europe/Berlin\"}}{{end}}",
                     nlohmann::json::object(), small),
              HasSubstr("values exceed the limit"));
  EXPECT_EQ(Render("{{range until 3}}{{dateInZone \"2006\" 0 \"Europe/Berlin\"}}{{end}}",
                   nlohmann::json::object(), small),
            "197019701970");
}

TEST(URLTest, Errors) {
  for (
      auto [text, want] : std::vector<std::pair<std::string, std::string>>{
          {"{{urlParse \"http://x:port/\"}}",
           "unable to parse url: parse \"http://x:port/\": invalid port \":port\" after host"},
          {"{{urlParse \"http://a b/\"}}",
           "unable to parse url: parse \"http://a b/\": invalid character \" \" in host name"},
          {"{{urlParse \"http://x/%zz\"}}",
           "unable to parse url: parse \"http://x/%zz\": invalid URL escape \"%zz\""},
          {"{{urlParse \"http://%41/\"}}",
           "unable to parse url: parse \"http://%41/\": invalid URL escape \"%41\""},
          {"{{urlParse \":foo\"}}", "unable to parse url: parse \":foo\": missing protocol scheme"},
          {"{{urlParse \"a:b/c:d\"}}", ""},
          {"{{urlParse \"ab/c:d\"}}", ""},
          {"{{urlParse \"a/b:c\"}}", ""},
          {"{{urlParse \"b:c/d\"}}", ""},
          {"{{urlParse \"1a:b\"}}",
           "unable to parse url: parse \"1a:b\": first path segment in URL cannot contain colon"},
          {"{{urlParse \"http://[::1/\"}}",
           "unable to parse url: parse \"http://[::1/\": missing ']' in host"},
          // Brackets hold an IPv6 address, and only at the start.
          {"{{urlParse \"http://a[b]/\"}}", "parse \"http://a[b]/\": invalid IP-literal"},
          {"{{urlParse \"http://[::1]:80[/\"}}", "invalid IP-literal"},
          {"{{urlParse \"http://[1.2.3.4]/\"}}", "parse \"http://[1.2.3.4]/\": invalid IP-literal"},
          {"{{urlParse \"http://[::g]/\"}}",
           "invalid host: ParseAddr(\"::g\"): each colon-separated field must have at least one "
           "digit (at \"g\")"},
          {"{{urlParse \"http://[fe80::1%25]/\"}}",
           "invalid host: ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
          {"{{urlParse \"http://[::1.2.3]/\"}}",
           "invalid host: ParseAddr(\"::1.2.3\"): IPv4 address too short"},
          {"{{urlParse \"http://[1:2:3:4:5:6:7:8::]/\"}}",
           "the :: must expand to at least one field of zeros"},
          {"{{urlParse \"http://[1:1.2.3.4]/\"}}",
           "embedded IPv4 address must replace the final 2 fields of the address (at \"1.2.3.4\")"},
          {"{{urlParse \"http://[::ffff:1.2.3.4]:8/\"}}", ""},
          {"{{urlParse \"http://[1:2:3:4:5:6:1.2.3.4]/\"}}", ""},
          {"{{urlParse \"http://[fe80::1%25en%200]/\"}}", ""},
          {"{{urlParse \"http://x/\\x01\"}}",
           "unable to parse url: parse \"http://x/\\x01\": net/url: invalid control character in "
           "URL"},
          {"{{urlParse \"http://h/p#a%zz\"}}",
           "unable to parse url: parse \"http://h/p#a%zz\": invalid URL escape \"%zz\""},
          {"{{urlJoin (dict \"userinfo\" \"user:pa ss\")}}",
           "unable to parse userinfo in dict: parse \"proto://user:pa ss@host\": net/url: invalid "
           "userinfo"},
          {"{{urlJoin (dict \"host\" 1)}}",
           "unable to parse host key, must be of type string, but int found"},
      }) {
    std::string got = Render(text);
    if (want.empty()) {
      EXPECT_THAT(got, ::testing::Not(HasSubstr("ERROR"))) << text;
    } else {
      EXPECT_THAT(got, HasSubstr("error calling url")) << text;
      EXPECT_THAT(got, HasSubstr(want)) << text;
    }
  }
}

// The syntax errors of Go's decoder, and its depth bound.
TEST(FromJSONTest, Errors) {
  for (auto [json, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "unexpected end of JSON input"},
           {"tru", "invalid character ' ' in literal true (expecting 'e')"},
           {"nul", "invalid character ' ' in literal null (expecting 'l')"},
           {"fx", "invalid character 'x' in literal false (expecting 'a')"},
           {"{\"a\" 1}", "invalid character '1' after object key"},
           {"{\"a\":1 2}", "invalid character '2' after object key:value pair"},
           {"[1 2]", "invalid character '2' after array element"},
           {"[1,]", "invalid character ']' looking for beginning of value"},
           {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
           {"{,}", "invalid character ',' looking for beginning of object key string"},
           {"01", "invalid character '1' after top-level value"},
           {"[1] x", "invalid character 'x' after top-level value"},
           {"-", "invalid character ' ' in numeric literal"},
           {"1.", "invalid character ' ' after decimal point in numeric literal"},
           {"1e", "invalid character ' ' in exponent of numeric literal"},
           {"\"\\x\"", "invalid character 'x' in string escape code"},
           {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
           {"\"a\tb\"", "invalid character '\\t' in string literal"},
           {"[\x80", "invalid character '\\u0080' looking for beginning of value"},
           {"'a'", "invalid character '\\'' looking for beginning of value"},
           {"\"abc", "unexpected end of JSON input"},
           {std::string(10000, '[') + std::string(10000, ']'), ""},
           {std::string(10001, '['), "invalid character '[' exceeded max depth"},
       }) {
    nlohmann::json data = {{"j", json}};
    std::string got = Render("{{mustFromJson .j | typeOf}}", data);
    if (want.empty()) {
      EXPECT_EQ(got, "[]interface {}");
    } else {
      EXPECT_EQ(got,
                "ERROR: template: t:1:2: executing \"t\" at <mustFromJson .j>: error calling "
                "mustFromJson: " +
                    want)
          << json;
      EXPECT_EQ(Render("{{fromJson .j}}", data), "<no value>") << json;
    }
  }
  // What it builds counts against the limits.
  Limits small;
  small.max_list_length = 3;
  EXPECT_THAT(Render("{{fromJson \"[1,2,3,4]\"}}", nlohmann::json::object(), small),
              HasSubstr("list of 4 elements exceeds the limit of 3"));
}

// Where the reference library's own quirks show in its output, the same
// output: nospace and initials work on bytes (0x85 and 0xA0 are spaces, the
// other bytes come out as Latin-1 characters), decimal
// arithmetic has no negative zero, and nil has no deep copy.
INSTANTIATE_TEST_SUITE_P(
    Quirks, FuncTest,
    ::testing::Values(
        Case{"{{nospace \"h\u00e9llo w\u00f6rld\"}}|{{nospace \"h\u00e9llo\"}}|{{nospace "
             "\"\u00e0\"}}|"
             "{{nospace \"a\u0085b\"}}",
             "h\u00c3\u00a9llow\u00c3\u00b6rld|h\u00e9llo|\u00c3|a\u00c2b"},
        Case{"{{deepCopy nil}}",
             "ERROR: template: t:1:2: executing \"t\" at <deepCopy nil>: error "
             "calling deepCopy: cannot deep-copy nil"},
        Case{"{{initials \"\u01c5 \u00df\"}}|{{initials \"h\u00e9 w\u00f6\"}}|{{initials "
             "\"a\u00a0b\"}}",
             "\u00c7\u00c3|hw|ab"},
        Case{"{{mulf -1 0}}|{{divf 0 -2}}|{{subf 0 0.0}}|{{addf -0.0}}|{{add1f -1}}", "0|0|0|0|0"},
        Case{"{{mustDeepCopy .missing}}|{{deepCopy (list nil)}}",
             "ERROR: template: t:1:2: executing \"t\" at <mustDeepCopy .missin...>: error "
             "calling mustDeepCopy: cannot deep-copy nil"}));

// Functions that read the clock, the environment or a host name, or that
// need random input, are not defined: calling one fails at parse.
TEST(ExcludedTest, FailAtParse) {
  for (const char* name : {"now",
                           "date",
                           "dateModify",
                           "date_modify",
                           "mustDateModify",
                           "ago",
                           "toDate",
                           "mustToDate",
                           "unixEpoch",
                           "htmlDate",
                           "env",
                           "expandenv",
                           "getHostByName",
                           "randAlphaNum",
                           "randAlpha",
                           "randAscii",
                           "randNumeric",
                           "randBytes",
                           "randInt",
                           "shuffle",
                           "uuidv4",
                           "genPrivateKey",
                           "genCA",
                           "genCAWithKey",
                           "genSelfSignedCert",
                           "genSelfSignedCertWithKey",
                           "genSignedCert",
                           "genSignedCertWithKey",
                           "bcrypt",
                           "htpasswd",
                           "encryptAES"}) {
    auto t = Template::Parse("t", std::string("x {{") + name + " 1}}");
    ASSERT_FALSE(t.ok()) << name;
    EXPECT_EQ(t.status().message(),
              std::string("template: t:1: function \"") + name + "\" not defined");
  }
}

TEST(ExcludedTest, LibraryIsDefined) {
  for (const char* name : {"trim",
                           "trimAll",
                           "trimPrefix",
                           "trimSuffix",
                           "upper",
                           "lower",
                           "title",
                           "untitle",
                           "repeat",
                           "substr",
                           "nospace",
                           "trunc",
                           "abbrev",
                           "abbrevboth",
                           "initials",
                           "wrap",
                           "wrapWith",
                           "contains",
                           "hasPrefix",
                           "hasSuffix",
                           "quote",
                           "squote",
                           "cat",
                           "indent",
                           "nindent",
                           "replace",
                           "plural",
                           "snakecase",
                           "camelcase",
                           "kebabcase",
                           "swapcase",
                           "split",
                           "splitList",
                           "splitn",
                           "join",
                           "sortAlpha",
                           "atoi",
                           "int",
                           "int64",
                           "float64",
                           "toString",
                           "default",
                           "empty",
                           "coalesce",
                           "all",
                           "any",
                           "ternary",
                           "fail",
                           "toJson",
                           "toPrettyJson",
                           "toRawJson",
                           "mustToJson",
                           "mustToPrettyJson",
                           "mustToRawJson",
                           "typeOf",
                           "kindOf",
                           "kindIs",
                           "deepEqual",
                           "deepCopy",
                           "list",
                           "first",
                           "rest",
                           "last",
                           "initial",
                           "append",
                           "prepend",
                           "concat",
                           "reverse",
                           "uniq",
                           "without",
                           "has",
                           "compact",
                           "chunk",
                           "mustFirst",
                           "mustRest",
                           "mustLast",
                           "mustInitial",
                           "mustAppend",
                           "mustPrepend",
                           "mustReverse",
                           "mustUniq",
                           "mustWithout",
                           "mustHas",
                           "mustCompact",
                           "mustChunk",
                           "until",
                           "untilStep",
                           "seq",
                           "dict",
                           "get",
                           "set",
                           "unset",
                           "hasKey",
                           "pluck",
                           "dig",
                           "merge",
                           "mergeOverwrite",
                           "mustMerge",
                           "mustMergeOverwrite",
                           "keys",
                           "values",
                           "pick",
                           "omit",
                           "add",
                           "add1",
                           "sub",
                           "mul",
                           "div",
                           "mod",
                           "max",
                           "min",
                           "floor",
                           "ceil",
                           "round",
                           "addf",
                           "add1f",
                           "subf",
                           "mulf",
                           "divf",
                           "maxf",
                           "minf",
                           "b64enc",
                           "b64dec",
                           "b32enc",
                           "b32dec",
                           "sha1sum",
                           "sha256sum",
                           "adler32sum",
                           "regexMatch",
                           "regexFind",
                           "regexFindAll",
                           "regexReplaceAll",
                           "regexReplaceAllLiteral",
                           "regexSplit",
                           "regexQuoteMeta",
                           "mustRegexMatch",
                           "mustRegexFind",
                           "mustRegexFindAll",
                           "mustRegexReplaceAll",
                           "mustRegexReplaceAllLiteral",
                           "mustRegexSplit",
                           "semver",
                           "semverCompare",
                           "buildCustomCert",
                           "decryptAES",
                           "and",
                           "or",
                           "not",
                           "len",
                           "index",
                           "slice",
                           "print",
                           "printf",
                           "println",
                           "html",
                           "js",
                           "urlquery",
                           "call",
                           "eq",
                           "ne",
                           "lt",
                           "le",
                           "gt",
                           "trimall",
                           "toStrings",
                           "hello",
                           "fromJson",
                           "mustFromJson",
                           "typeIs",
                           "typeIsLike",
                           "tuple",
                           "push",
                           "mustPush",
                           "mustSlice",
                           "biggest",
                           "toDecimal",
                           "sha512sum",
                           "urlParse",
                           "urlJoin",
                           "base",
                           "dir",
                           "clean",
                           "ext",
                           "isAbs",
                           "osBase",
                           "osDir",
                           "osClean",
                           "osExt",
                           "osIsAbs",
                           "duration",
                           "durationRound",
                           "dateInZone",
                           "date_in_zone",
                           "htmlDateInZone",
                           "derivePassword",
                           "ge"}) {
    EXPECT_TRUE(Template::Parse("t", std::string("{{if false}}{{") + name + "}}{{end}}").ok())
        << name;
  }
}

}  // namespace
}  // namespace platform::template_
