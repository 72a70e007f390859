// The whole launcher against request documents: the exact outcome line, an
// empty standard output and the exit status, for every message that
// standard input can reach.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher_run.h"

namespace kova::test {
namespace {

using namespace std::string_literals;

// Builds the exact bytes expected on standard error: rejected("unknown key") gives
// {"ok":false,"error":"unknown key","errno":0} and a newline. The message goes in unescaped, so it
// must hold no double quote or backslash. The errno is 0 because a fault in the document is not a
// failed system call.
std::string rejected(const std::string& message) {
  return "{\"ok\":false,\"error\":\"" + message + "\",\"errno\":0}\n";
}

// A valid argv member, for documents that are about something else.
const std::string kArgv = R"("argv":["/bin/true"])";

// `n` quoted strings separated by commas.
std::string strings(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  return out;
}

// `n` env entries E0..E(n-1).
std::string entries(int n) {
  // Numbering starts at E0 on each call, so two calls in one document repeat names: entries(200)
  // and entries(57) share E0 to E56.
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ",\"E" : "\"E") + std::to_string(i) + "\":\"v\"";
  return out;
}

struct RejectCase {
  std::string name;
  std::string input;
  std::string message;
};

// Starts a fresh launcher for each case. EXPECT rather than ASSERT lets the remaining cases run
// after a mismatch, and the trace tells which one failed.
void expect_rejected(const std::vector<RejectCase>& cases) {
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_kova({.input = c.input});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, rejected(c.message));
    EXPECT_EQ(r.out, "");
    // The default options put a handoff socket on descriptor 3, so this also checks that a refused
    // request sent the caller no byte there.
    EXPECT_EQ(r.handoff, "");
  }
}

// Several cases fix the order of the checks as well as the message. An unknown key is reported
// even when its value is malformed or absent, so the value must not be looked at first. {"foo"}
// must report the missing colon instead, so the colon is checked before the name is looked up.
TEST(RequestReader, RejectsTheDocument) {
  expect_rejected({
      {"empty input", "", "top-level must be an object"},
      {"white space only", " \t\r\n", "top-level must be an object"},
      {"top-level array", "[\"/bin/true\"]", "top-level must be an object"},
      {"byte order mark", "\xEF\xBB\xBF{" + kArgv + "}", "top-level must be an object"},
      {"form feed before the object", "\f{" + kArgv + "}", "top-level must be an object"},
      {"empty object", "{}", "argv is required and non-empty"},
      {"empty argv", R"({"argv":[]})", "argv is required and non-empty"},
      {"everything but argv", R"({"cwd":"/","env":{"A":"1"},"cols":80,"rows":24})",
       "argv is required and non-empty"},
      {"no comma between members", R"({"argv":["a"] "cwd":"/"})", "malformed object"},
      {"comma before the closing brace", R"({"argv":["a"],})", "key must be a string"},
      {"key without quotes", R"({argv:["a"]})", "key must be a string"},
      {"key without colon", R"({"argv" ["a"]})", "missing ':'"},
      {"unknown key with a nested object", R"({"foo":{"x":1},"argv":["a"]})", "unknown key"},
      {"unknown key with a malformed value", R"({"foo":[}})", "unknown key"},
      {"unknown key with no value", R"({"foo":)", "unknown key"},
      {"unknown key without colon", R"({"foo"})", "missing ':'"},
      {"key in capitals", R"({"ARGV":["a"]})", "unknown key"},
      {"null value", R"({"argv":null})", "argv must be an array"},
  });
}

TEST(RequestReader, RejectsBadWait) {
  std::vector<RejectCase> cases;
  for (const std::string value : {"1", "0", "\"true\"", "null", "True", "tru", "", "{}"})
    cases.push_back(
        {"wait " + value, "{" + kArgv + ",\"wait\":" + value + "}", "wait must be true or false"});
  // Here true is a complete literal, so the expected fault is the x standing where a comma or
  // closing brace belongs, and the message is the object's, not wait's.
  cases.push_back(
      {"letters after the literal", "{" + kArgv + R"(,"wait":truex})", "malformed object"});
  cases.push_back(
      {"cut after the colon", "{" + kArgv + R"(,"wait":)", "wait must be true or false"});
  // Checked where it stands, before a later fault.
  cases.push_back({"before bad cols", R"({"wait":1,"cols":0})", "wait must be true or false"});
  expect_rejected(cases);
}

// Flags and control characters take different values and have different messages. 256 and -1 lie
// just outside a byte's range. For 1.5 the malformed object is expected: the 1 is in range, and
// the point then stands where a comma or brace belongs. An unknown name must be reported before
// its value is parsed, as {"bogus":[ shows.
TEST(RequestReader, RejectsBadModes) {
  const std::string a = "{" + kArgv + ",\"modes\":";
  expect_rejected({
      {"an array", a + "[]}", "modes must be an object"},
      {"a string", a + "\"-echo\"}", "modes must be an object"},
      {"null", a + "null}", "modes must be an object"},
      {"a number as name", a + "{1:true}}", "modes key must be a string"},
      {"comma before the brace", a + R"({"echo":false,}})", "modes key must be a string"},
      {"no colon", a + R"({"echo" false}})", "modes missing ':'"},
      {"unknown name", a + R"({"bogus":true}})", "unknown mode"},
      {"name in capitals", a + R"({"ECHO":false}})", "unknown mode"},
      {"stty's negation is not a name", a + R"({"-echo":true}})", "unknown mode"},
      {"name cut at a NUL escape", a + R"({"ec\u0000ho":true}})", "unknown mode"},
      {"unknown name before a bad value", a + R"({"bogus":[}})", "unknown mode"},
      {"flag given a number", a + R"({"echo":0}})", "mode flag must be true or false"},
      {"flag given a string", a + R"({"echo":"false"}})", "mode flag must be true or false"},
      {"flag given null", a + R"({"icanon":null}})", "mode flag must be true or false"},
      {"control character given a flag", a + R"({"intr":true}})",
       "control character must be an integer"},
      {"control character given a string", a + R"({"intr":"^G"}})",
       "control character must be an integer"},
      {"control character 256", a + R"({"intr":256}})", "control character out of range"},
      {"control character -1", a + R"({"erase":-1}})", "control character out of range"},
      {"control character a fraction", a + R"({"min":1.5}})", "malformed modes object"},
      {"no comma", a + R"({"echo":false "isig":false}})", "malformed modes object"},
      {"cut after the colon", a + R"({"echo":)", "mode flag must be true or false"},
      {"cut after a value", a + R"({"echo":false)", "malformed modes object"},
      {"after the modes object", a + R"({"echo":false})", "malformed object"},
  });
}

// Puts two faults in one document and expects the message of the earlier, so checking has to
// happen while reading, not in a later pass. The absence of argv is known at the end alone, so a
// bad env is reported before it.
TEST(RequestReader, FirstDeviationInDocumentOrderWins) {
  expect_rejected({
      {"bad cols before bad argv", R"({"cols":0,"argv":[1]})", "cols out of range"},
      {"bad argv before bad cols", R"({"argv":[1],"cols":0})", "argv element must be a string"},
      {"bad second argv member", R"({"argv":["a"],"argv":[1]})", "argv element must be a string"},
      {"unknown key before bad size", R"({"x":1,"cols":0})", "unknown key"},
      {"bad env before missing argv", R"({"env":[]})", "env must be an object"},
  });
}

TEST(RequestReader, RejectsInputCutShort) {
  const std::string a = "{" + kArgv;
  expect_rejected({
      {"inside the first key", R"({"ar)", "key must be a string"},
      {"after a key", R"({"argv")", "missing ':'"},
      {"after the argv colon", R"({"argv":)", "argv must be an array"},
      {"after the argv bracket", R"({"argv":[)", "argv element must be a string"},
      {"after an element", R"({"argv":["a")", "malformed argv array"},
      {"after the argv array", a, "malformed object"},
      {"after the env colon", a + R"(,"env":)", "env must be an object"},
      {"after the env brace", a + R"(,"env":{)", "env key must be a string"},
      {"after an entry name", a + R"(,"env":{"A")", "env missing ':'"},
      {"after an entry colon", a + R"(,"env":{"A":)", "env value must be a string"},
      {"after an entry value", a + R"(,"env":{"A":"1")", "malformed env object"},
      {"after the env object", a + R"(,"env":{"A":"1"})", "malformed object"},
      {"after the cols colon", a + R"(,"cols":)", "cols must be an integer"},
      {"after the rows colon", a + R"(,"rows":)", "rows must be an integer"},
      {"after the width_px colon", a + R"(,"width_px":)", "width_px must be an integer"},
      {"after the height_px colon", a + R"(,"height_px":)", "height_px must be an integer"},
      {"after the cwd colon", a + R"(,"cwd":)", "cwd must be a string"},
      {"inside a cwd string", a + R"(,"cwd":"/tm)", "cwd must be a string"},
  });
}

// The limit applies to the total over repeated argv members: 33 and 32 strings make 65 and are
// refused, though either array alone would fit. After 64 strings a number must give the length
// error, so the count is checked before the type of the next element. LimitsAreInclusive holds the
// accepted side at 64.
TEST(RequestReader, RejectsBadArgv) {
  expect_rejected({
      {"a string", R"({"argv":"/bin/true"})", "argv must be an array"},
      {"an object", R"({"argv":{}})", "argv must be an array"},
      {"a number element", R"({"argv":["a",1]})", "argv element must be a string"},
      {"no comma", R"({"argv":["a" "b"]})", "malformed argv array"},
      {"comma before the bracket", R"({"argv":["a",]})", "argv element must be a string"},
      {"bad escape in an element", R"({"argv":["\q"]})", "argv element must be a string"},
      {"65 strings", "{\"argv\":[" + strings(65) + "]}", "argv too long"},
      {"64 strings and a number", "{\"argv\":[" + strings(64) + ",1]}", "argv too long"},
      {"33 and 32 strings", "{\"argv\":[" + strings(33) + "],\"argv\":[" + strings(32) + "]}",
       "argv too long"},
  });
}

// The env limit counts entries, not distinct names: 200 and 57 make 257 and are refused, although
// the second member repeats E0 to E56 and adds no new name.
TEST(RequestReader, RejectsBadCwdAndEnv) {
  const std::string a = "{" + kArgv;
  expect_rejected({
      {"cwd number", a + R"(,"cwd":5})", "cwd must be a string"},
      {"cwd null", a + R"(,"cwd":null})", "cwd must be a string"},
      {"env array", a + R"(,"env":[]})", "env must be an object"},
      {"env name a number", a + R"(,"env":{1:"a"}})", "env key must be a string"},
      {"env value a number", a + R"(,"env":{"A":1}})", "env value must be a string"},
      {"env without colon", a + R"(,"env":{"A" "1"}})", "env missing ':'"},
      {"env without comma", a + R"(,"env":{"A":"1" "B":"2"}})", "malformed env object"},
      {"env comma before brace", a + R"(,"env":{"A":"1",}})", "env key must be a string"},
      {"257 entries", a + ",\"env\":{" + entries(257) + "}}", "env too large"},
      {"257 entries over two members",
       a + ",\"env\":{" + entries(200) + "},\"env\":{" + entries(57) + "}}", "env too large"},
  });
}

TEST(RequestReader, RejectsBadSizes) {
  struct SizeCase {
    const char* value;
    const char* message_tail;  // after the member's name and a space
  };
  const std::vector<SizeCase> values = {
      {"-1", "out of range"},
      {"65536", "out of range"},
      {"99999999999999999999", "out of range"},
      {"4294967377", "out of range"},  // 2^32 + 81, not 81
      {"\"80\"", "must be an integer"},
      {"-", "must be an integer"},
      {"+-5", "must be an integer"},
      {"- 5", "must be an integer"},
      {"null", "must be an integer"},
      {"00000000000000000000000000000001", "must be an integer"},  // 32 characters
  };
  // Columns and rows start at 1, pixels at 0 (unknown): 0.5 reads as 0.
  struct Member {
    std::string name;
    std::vector<const char*> below_range;
  };
  const std::vector<Member> members = {{"cols", {"0", "-0", "0.5"}},
                                       {"rows", {"0", "-0", "0.5"}},
                                       {"width_px", {}},
                                       {"height_px", {}}};
  std::vector<RejectCase> cases;
  for (const Member& m : members) {
    std::vector<SizeCase> all = values;
    for (const char* v : m.below_range) all.push_back({v, "out of range"});
    for (const SizeCase& v : all)
      cases.push_back({m.name + " " + v.value, "{" + kArgv + ",\"" + m.name + "\":" + v.value + "}",
                       m.name + " " + v.message_tail});
  }
  cases.push_back({"fraction", "{" + kArgv + R"(,"cols":5.5})", "malformed object"});
  cases.push_back({"exponent", "{" + kArgv + R"(,"rows":1e3})", "malformed object"});
  cases.push_back({"letter after digits", "{" + kArgv + R"(,"cols":80x})", "malformed object"});
  cases.push_back({"pixels 0.5", "{" + kArgv + R"(,"height_px":0.5})", "malformed object"});
  expect_rejected(cases);
}

TEST(RequestReader, SizeLimitIs65535Bytes) {
  const std::string doc = "{" + kArgv + "}";
  // Pads with spaces after the closing brace, so that length alone decides the outcome. The
  // document is 22 bytes, so padded(65535) appends 65513 spaces. A size below 22 would wrap the
  // unsigned subtraction.
  const auto padded = [&](std::size_t size) { return doc + std::string(size - doc.size(), ' '); };

  const RunResult largest = run_kova({.input = padded(65535)});
  EXPECT_EQ(largest.status, 0) << largest.err;
  EXPECT_TRUE(largest.pid());

  // 65536 is the first size refused. 200000 bytes exceed the usual 65536 byte capacity of a pipe,
  // so the launcher may exit with input still unwritten; run_kova's feeder thread copes with the
  // broken pipe.
  for (std::size_t size : {std::size_t{65536}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    const RunResult r = run_kova({.input = padded(size)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, rejected("request too large"));
    EXPECT_EQ(r.out, "");
  }
}

TEST(RequestReader, InputInSmallPiecesIsReadWhole) {
  // One byte per write, with a pause between, lets a read return part of the document, so a reader
  // that took its first read for the whole request would fail here.
  const RunResult r =
      run_kova({.input = "{ \"argv\" : [ \"/bin/true\" ] , \"cols\" : 100 }", .chunk = 1});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.pid());
  EXPECT_EQ(r.err, "");
}

TEST(RequestReader, FailingReadOfStandardInput) {
  // A pty master whose slave has been closed reads as EIO.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // openpty leaves this flag clear. Setting it keeps the original number out of the launcher,
  // while the copy that run_kova makes on descriptor 0 stays open across exec.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  close(slave);
  const RunResult r = run_kova({.stdin_fd = master});
  close(master);
  // A failed system call ends with status 2 and its real errno, unlike a refused document with
  // status 1 and errno 0.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "{\"ok\":false,\"error\":\"read(stdin): Input/output error\",\"errno\":5}\n");
  EXPECT_EQ(r.out, "");
}

TEST(RequestReader, CommandLineArgumentsAreIgnored) {
  // One accepted and one refused document, so both outcomes are compared. The s suffix gives the
  // two list elements the same type, which the braced list needs.
  for (const std::string& input : {"{" + kArgv + "}"s, R"({"argv":[1]})"s}) {
    SCOPED_TRACE(input);
    const RunResult plain = run_kova({.input = input});
    const RunResult with_args = run_kova({.input = input, .args = {"--help", "-v", "{}"}});
    EXPECT_EQ(with_args.status, plain.status);
    EXPECT_EQ(with_args.err, plain.err);
    // The success line holds a pid that differs between runs, so just the presence of output is
    // compared.
    EXPECT_EQ(with_args.out.empty(), plain.out.empty());
  }
}

TEST(RequestReader, ExitStatusStandsWhenTheLineCannotBeWritten) {
  // Descriptor 2 is closed after the pipe was placed on it, so the launcher cannot write its error
  // line and the exit status is what still tells the caller of the refusal.
  const RunResult r = run_kova({.input = "{}", .closed = {2}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

// What the started program received: its arguments, one per line between
// '<' and '>', then its environment when it is small.
struct AcceptCase {
  const char* name;
  std::string input;
  std::string seen;  // on the terminal, with the terminal's CR LF
};

TEST(RequestReader, AcceptedDocumentsReachTheProgram) {
  const std::string show = R"("/bin/sh","-c","for a; do printf '<%s>' \"$a\"; done; echo","sh")";
  const std::vector<AcceptCase> cases = {
      {"white space around every token",
       " \t\r\n{ \t\r\n\"argv\" \t\r\n: \t\r\n[ \t\r\n" + show +
           R"( ,  "x" ] , "cols" : 100 , "rows":30 } )",
       "<x>\r\n"},
      {"bytes after the closing brace", "{\"argv\":[" + show + R"(,"y"]} trailing [ "junk )",
       "<y>\r\n"},
      {"argv members accumulate", "{\"argv\":[" + show + R"(,"1"],"argv":["2"],"argv":[]})",
       "<1><2>\r\n"},
      {"white space only array is empty", "{\"argv\":[" + show + R"(],"argv":[ ]})", "\r\n"},
      {"empty string element", "{\"argv\":[" + show + R"(,""]})", "<>\r\n"},
      {"escaped key", "{\"ar\\u0067v\":[" + show + R"(,"e"]})", "<e>\r\n"},
      {"key cut at a NUL escape", "{\"argv\\u0000zz\":[" + show + R"(,"n"]})", "<n>\r\n"},
      {"element cut at a NUL escape", "{\"argv\":[" + show + R"(,"a\u0000b"]})", "<a>\r\n"},
      {"decoded escapes", "{\"argv\":[" + show + R"(,"q\"\\\/\u0041"]})", "<q\"\\/A>\r\n"},
      {"raw UTF-8 passes", "{\"argv\":[" + show + ",\"\xC3\xA9\"]}", "<\xC3\xA9>\r\n"},
      {"size forms",
       "{\"argv\":[" + show +
           R"(,"s"],"cols":+5,"rows":007,"cols": 0000000000000000000000000000001,)"
           R"("width_px":-0,"height_px":+00})",
       "<s>\r\n"},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_kova({.input = c.input});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.fds.size(), 1u);
    EXPECT_EQ(read_all(r.fds[0].get()), c.seen);
  }
}

TEST(RequestReader, LimitsAreInclusive) {
  const std::string print_count = R"("/bin/sh","-c","echo $#","sh")";
  // 4 strings of the shell command plus 60: exactly 64.
  RunResult args = run_kova(
      {.input = "{\"argv\":[" + print_count + "],\"argv\":[" + strings(60) + "],\"argv\":[]}"});
  ASSERT_EQ(args.status, 0) << args.err;
  ASSERT_EQ(args.fds.size(), 1u);
  // $# leaves out $0, so 60 is printed. The empty argv member at the end shows that standing at 64
  // is no error until another string arrives.
  EXPECT_EQ(read_all(args.fds[0].get()), "60\r\n");

  RunResult env = run_kova({.input = R"({"argv":["/usr/bin/env"],"env":{)" + entries(256) + "}}"});
  ASSERT_EQ(env.status, 0) << env.err;
  ASSERT_EQ(env.fds.size(), 1u);
  const std::string seen = read_all(env.fds[0].get());
  // With position 0, rfind can match at the very start alone, so E0 must be the first entry
  // printed. The search for E255 includes the line break before it, so that it has to begin a
  // line.
  EXPECT_EQ(seen.rfind("E0=v\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\nE255=v\r\n"), std::string::npos) << seen;
}

TEST(RequestReader, EnvEntriesAreJoinedInOrder) {
  // The env program prints its whole environment, so these exact outputs also show that nothing
  // else reaches it, although run_kova hands the test's full environment to the launcher. The
  // empty member in the middle neither clears nor ends the list.
  const std::vector<AcceptCase> cases = {
      {"two members", R"({"argv":["/usr/bin/env"],"env":{"A":"1"},"env":{},"env":{"B":"2"}})",
       "A=1\r\nB=2\r\n"},
      {"name cut at a NUL escape", R"({"argv":["/usr/bin/env"],"env":{"A\u0000B":"1"}})",
       "A=1\r\n"},
      {"value cut at a NUL escape", R"({"argv":["/usr/bin/env"],"env":{"A":"x\u0000y"}})",
       "A=x\r\n"},
      {"empty value", R"({"argv":["/usr/bin/env"],"env":{"A":""}})", "A=\r\n"},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_kova({.input = c.input});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.fds.size(), 1u);
    EXPECT_EQ(read_all(r.fds[0].get()), c.seen);
  }
}

}  // namespace
}  // namespace kova::test
