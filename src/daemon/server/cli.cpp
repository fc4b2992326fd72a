/*
 * Parses mirel-daemon's arguments into a CommandLine, a help request or a PlainError. It also
 * builds the usage text from the same constants the daemon uses for its port, token variable,
 * workspace and telemetry frame version. parse_command_line looks for a help flag before anything
 * else and then reads options left to right; read_port reads the value of "--port".
 */
#include "daemon/server/cli.hpp"

#include <string_view>

#include "daemon/server/auth.hpp"
#include "daemon/server/text.hpp"
#include "daemon/server/versions.hpp"
#include "daemon/workspace/env.hpp"

namespace mirel::daemon::server {

std::variant<std::uint16_t, std::string> read_port(std::string_view text) {
  // An empty text and a lone "+" get different descriptions, even though neither holds a digit.
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string("invalid digit found in string");
  std::uint32_t v = 0;
  // Left to right, so whichever fault comes first is the one reported.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    // The bound is checked after every digit, so v never exceeds 655359 and cannot wrap. "99999x"
    // is reported as too large at its fifth digit, before "x" is reached.
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::string("number too large to fit in target type");
  }
  // "+8080" gives 8080. "0" gives 0, which the usage text describes as automatic assignment.
  return static_cast<std::uint16_t>(v);
}

namespace {

PlainError unknown_argument(const std::string& arg) {
  return PlainError{"不明な引数: " + utf8_lossy(arg) + "（--help）"};
}

}  // namespace

std::variant<CommandLine, HelpRequested, PlainError> parse_command_line(std::span<const std::string> args) {
  // Help wins over every other argument, even an unknown or malformed one: "--port x --help"
  // prints the usage.
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return HelpRequested{};

  CommandLine cl;
  // Options may repeat. A later "--port" overrides an earlier one, and the flags only ever switch
  // away from their defaults.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--quiet" || a == "-q") {
      cl.quiet = true;
    } else if (a == "--no-workspace") {
      cl.use_workspace = false;
    } else if (a == "--exit-on-stdin-eof") {
      cl.exit_on_stdin_eof = true;
    } else if (a == "--port") {
      // "--port" given as the last argument has no value and ends parsing.
      if (i + 1 >= args.size()) return PlainError{"--port に値が無い"};
      const std::string& v = args[++i];
      // Bytes that are not text are never read as a value.
      if (!is_utf8(v)) return unknown_argument(v);
      auto port = read_port(v);
      if (auto* why = std::get_if<std::string>(&port)) return PlainError{"--port を読めない: " + *why};
      cl.port = std::get<std::uint16_t>(port);
    } else {
      return unknown_argument(a);
    }
  }
  return cl;
}

// Each value that can change is taken from its constant, so the text follows those constants. The
// method list is fixed text.
std::string usage_text() {
  const std::string port = std::to_string(kDefaultPort);
  const std::string token_var(kTokenVariable);
  const std::string home_var(workspace::kHomeVariable);
  const std::string folder(workspace::kDefaultFolderName);
  const std::string frame_version = std::to_string(kTelemetryFrameVersion);
  std::string u;
  u += "mirel-daemon — Orvek Mirel のヘッドレスエンジン\n";
  u += "\n";
  u += "  --port <番号>   待ち受けポート（既定: " + port + "。0 で自動割り当て）\n";
  u += "  --quiet, -q     接続 URL 以外を出さない\n";
  u += "  --no-workspace  作業フォルダを使わない（保存も復帰もしない）\n";
  u += "  --exit-on-stdin-eof\n";
  u += "                  標準入力が EOF になったら停止する（親が消えたら道連れ）。\n";
  u += "                  ⚠️ UI が自分で起動したサイドカー専用。手で起動する daemon には付けない\n";
  u += "                  （UI が落ちても音が止まらない、という前提が壊れる）\n";
  u += "\n";
  u += "  環境変数 " + token_var + " があればそれをトークンに使う（無ければ起動ごとに生成）。\n";
  u += "  環境変数 " + home_var + " で作業フォルダを差し替える（既定: $HOME/" + folder + "）。\n";
  u += "\n";
  u += "  接続は ws://127.0.0.1:<port>/?token=<トークン>\n";
  u += "  制御は JSON-RPC 2.0（テキスト）、テレメトリはバイナリフレーム v" + frame_version + "。\n";
  u += "  メソッド一覧（正は proto モジュールの表と server::dispatch。ここは案内）:\n";
  u += "    status / devices.list / output.restore_default / daemon.errors / daemon.shutdown\n";
  u += "    engine.start / engine.stop / engine.session / engine.params / engine.set_param\n";
  u += "    graph.schema / graph.validate / graph.load / graph.select / graph.slots / graph.ab\n";
  u += "    graph.begin_upload / graph.commit_upload / graph.abort_upload\n";
  u += "    graph.coefficients / graph.forget\n";
  u += "    telemetry.subscribe / telemetry.unsubscribe\n";
  u += "\n";
  u += "  ⭐ エラーコードの全件は daemon.errors で引ける\n";
  return u;
}

}  // namespace mirel::daemon::server
