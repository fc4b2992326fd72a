/*
 * Checks command-line parsing into settings, help or the first error, the usage text against a
 * golden file, the display and debug forms of start errors, and listener binding.
 * parse_command_line returns a variant holding CommandLine, HelpRequested or PlainError, and the
 * case table states which one each argument list must yield. The last test binds a port the system
 * picks, then binds the same port again to get the in-use error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/server/cli.hpp"
#include "daemon/server/error.hpp"

namespace mirel::daemon::server {
namespace {

struct CliCase {
  std::vector<std::string> args;
  std::optional<CommandLine> settings;  // when the arguments are accepted
  std::string error;                    // else the error text; empty with no settings: help
};

CommandLine with_port(std::uint16_t p) {
  CommandLine c;
  c.port = p;
  return c;
}

TEST(CommandLine, ArgumentsGiveSettingsHelpOrTheFirstError) {
  CommandLine all;
  all.quiet = true;
  all.use_workspace = false;
  all.exit_on_stdin_eof = true;
  all.port = 2;
  // --port accepts a leading "+" but not "-" or a space, and a repeated --port keeps the last
  // value, so 1 then 2 gives 2. "-q" and "--quiet" both set quiet. "99999x" reports overflow
  // rather than a bad digit. Only separate words are read, so "--port=9000" is an unknown
  // argument. In "a\xff\xe3\x81", the lone 0xff and the unfinished three-byte sequence each become
  // one U+FFFD, and a port value that is not text is refused as an unknown argument.
  const std::vector<CliCase> cases = {
      {{}, CommandLine{}, ""},
      {{"--port", "0"}, with_port(0), ""},
      {{"--port", "+9000"}, with_port(9000), ""},
      {{"--port", "65535"}, with_port(65535), ""},
      {{"-q", "--quiet", "--no-workspace", "--exit-on-stdin-eof", "--port", "1", "--port", "2"}, all, ""},
      {{"--port", "65536"}, std::nullopt, "--port を読めない: number too large to fit in target type"},
      {{"--port", "99999x"}, std::nullopt, "--port を読めない: number too large to fit in target type"},
      {{"--port", "-1"}, std::nullopt, "--port を読めない: invalid digit found in string"},
      {{"--port", "+"}, std::nullopt, "--port を読めない: invalid digit found in string"},
      {{"--port", " 80"}, std::nullopt, "--port を読めない: invalid digit found in string"},
      {{"--port", ""}, std::nullopt, "--port を読めない: cannot parse integer from empty string"},
      {{"-q", "--port"}, std::nullopt, "--port に値が無い"},
      {{"--port=9000"}, std::nullopt, "不明な引数: --port=9000（--help）"},
      {{""}, std::nullopt, "不明な引数: （--help）"},
      {{"--Quiet", "--port"}, std::nullopt, "不明な引数: --Quiet（--help）"},
      // Bytes that are not text: an unknown argument, shown with U+FFFD.
      {{"a\xff\xe3\x81"}, std::nullopt, "不明な引数: a\uFFFD\uFFFD（--help）"},
      {{"--port", "\xff"}, std::nullopt, "不明な引数: \uFFFD（--help）"},
      // The help pass runs first, wherever the word stands.
      {{"--port", "-h"}, std::nullopt, ""},
      {{"--verbose", "--help"}, std::nullopt, ""},
      {{"--port", "x", "-h"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = parse_command_line(c.args);
    // Cases with no settings and an empty error expect HelpRequested. "-h" or "--help" anywhere
    // wins, even over a missing or unreadable port value.
    if (c.settings) {
      ASSERT_TRUE(std::holds_alternative<CommandLine>(r));
      EXPECT_EQ(std::get<CommandLine>(r), *c.settings);
    } else if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<HelpRequested>(r));
    } else {
      ASSERT_TRUE(std::holds_alternative<PlainError>(r));
      EXPECT_EQ(std::get<PlainError>(r).text, c.error);
    }
  }
}

TEST(CommandLine, UsageTextMatchesTheGoldenFile) {
  std::ifstream f(std::string(MIREL_TESTS_DIR) + "/daemon/server/usage.txt", std::ios::binary);
  ASSERT_TRUE(f);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string usage = usage_text();
  EXPECT_EQ(usage, ss.str());
  // The usage has exactly 24 newlines and ends with a single one after its last line.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 24);
  EXPECT_FALSE(usage.ends_with("\n\n"));
}

TEST(StartErrors, DisplayAndDebugForms) {
  const auto bind = DaemonError::bind("127.0.0.1:8787", "Address already in use (os error 98)");
  // display wraps the address and reason in a sentence, while debug gives a struct-like form with
  // quoted fields.
  EXPECT_EQ(bind.display(), "127.0.0.1:8787 を開けない: Address already in use (os error 98)");
  EXPECT_EQ(bind.debug(), R"x(Bind { addr: "127.0.0.1:8787", reason: "Address already in use (os error 98)" })x");
  const auto entropy = DaemonError::entropy("空のトークンは受け付けない");
  EXPECT_EQ(entropy.display(), "起動トークンを作れないので待ち受けない: 空のトークンは受け付けない");
  // error_line puts "Error: " before the debug form and ends the line. A PlainError shows as a
  // quoted string.
  EXPECT_EQ(error_line(entropy), "Error: Entropy(\"空のトークンは受け付けない\")\n");
  EXPECT_EQ(error_line(PlainError{"不明な引数: --verbose（--help）"}), "Error: \"不明な引数: --verbose（--help）\"\n");
}

TEST(StartErrors, DebugStringEscapesOnlyQuotesBackslashesAndControls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain 日本語 'x'", "\"plain 日本語 'x'\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\u0085", R"("\u{85}")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_string(in), out) << out;
}

}  // namespace
}  // namespace mirel::daemon::server

#include <unistd.h>

#include "daemon/server/listener.hpp"

namespace mirel::daemon::server {
namespace {

TEST(Listener, BindsAnyFreePortAndReportsAPortInUse) {
  // Port 0 lets the system choose. local_port then reads back the real number, which must not be
  // 0.
  auto first = bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  auto port = local_port(*first);
  ASSERT_TRUE(port.ok());
  EXPECT_NE(*port, 0);
  // Binding the same port again must fail, with the address and the OS reason in the Bind error.
  auto second = bind_listener("127.0.0.1", *port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().debug(), "Bind { addr: \"127.0.0.1:" + std::to_string(*port) +
                                        "\", reason: \"Address already in use (os error 98)\" }");
  ::close(*first);
}

}  // namespace
}  // namespace mirel::daemon::server
