/*
 * Checks the connection gate: which Origin headers pass, how a query parameter is found in the
 * request path, byte-exact secret comparison, the order of refusals in approve, and making the
 * start token from an entropy source. approve combines the Origin check with the token lookup and
 * returns either a refusal or nothing. Token::generate_from reads its bytes from a given file, so
 * the failure paths can be triggered here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/server/auth.hpp"
#include "daemon/server/handshake.hpp"

namespace mirel::daemon::server {
namespace {

TEST(Origin, AllowedOrigins) {
  const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
      {std::nullopt, true},
      {"orvek-mirel://app", true},
      {"http://app.orvek-mirel.localhost", true},
      {"https://app.orvek-mirel.localhost", true},
      {"https://app.orvek-mirel.localhost/", false},
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"https://127.0.0.1:1", true},
      {"http://[::1]:8080", true},
      {"http://[::1]", true},
      {"http://[::1]x", false},
      {"http://[::1", false},
      {"null", false},
      {"", false},
      {"http://localhost/", false},
      {"http://localhost:80/x", false},
      {"HTTP://localhost", false},
      {"http://LOCALHOST", false},
      {"http://127.0.0.2", false},
      {"http://localhost.evil.example", false},
      {"ws://localhost", false},
  };
  for (const auto& [origin, allowed] : cases)
    EXPECT_EQ(auth::origin_allowed(origin), allowed) << (origin ? *origin : "(none)");
}

TEST(QueryParam, FirstMatchingPieceWinsWithoutDecoding) {
  using auth::query_param;
  // Only the text after the first "?" is searched, split into pieces on "&". The value runs from
  // the first "=" to the end of the piece and is neither percent-decoded nor matched
  // case-insensitively.
  EXPECT_EQ(query_param("/?token=abc", "token"), "abc");
  EXPECT_EQ(query_param("/x/y?a=1&token=t1&token=t2", "token"), "t1");
  EXPECT_EQ(query_param("/?token&token=v", "token"), "v");  // a piece without "=" is skipped
  EXPECT_EQ(query_param("/?token=a=b", "token"), "a=b");
  EXPECT_EQ(query_param("/?token=", "token"), "");
  EXPECT_EQ(query_param("/?token=%41+", "token"), "%41+");
  EXPECT_EQ(query_param("/?TOKEN=abc", "token"), std::nullopt);
  EXPECT_EQ(query_param("/token=abc", "token"), std::nullopt);
  EXPECT_EQ(query_param("/?a=1?token=x", "token"), std::nullopt);  // split only at the first "?"
}

TEST(SecretEqual, OnlyTheSameBytesMatch) {
  EXPECT_TRUE(auth::secret_equal("abc", "abc"));
  EXPECT_TRUE(auth::secret_equal("", ""));
  EXPECT_FALSE(auth::secret_equal("abd", "abc"));
  EXPECT_FALSE(auth::secret_equal("ab", "abc"));
  EXPECT_FALSE(auth::secret_equal("abcd", "abc"));
  EXPECT_FALSE(auth::secret_equal("", "abc"));
  // Missing bytes count as zero, so the length must be compared too.
  EXPECT_FALSE(auth::secret_equal(std::string(256, '\0'), ""));
  EXPECT_FALSE(auth::secret_equal(std::string("abc\0", 4), "abc"));
}

TEST(Approve, RefusalsInOrder) {
  const std::optional<std::string> token = "tok";
  const std::optional<std::string> none;
  // An Origin of "null" is refused with 403 even when the token matches.
  EXPECT_EQ(approve("null", "/?token=tok", token, none)->status, 403u);
  // A value with bytes outside visible ASCII counts as no Origin.
  EXPECT_FALSE(approve("http://evil\x01", "/?token=tok", token, none).has_value());
  EXPECT_FALSE(approve("\xe3\x81\x82", "/?token=tok", token, none).has_value());
  // The control byte makes this Origin count as absent, so the check moves on and refuses the
  // missing token in the path instead of giving 403.
  EXPECT_EQ(approve("null\x01", "/", token, none)->text, kTokenMissing);
  // Without an identity to compare with, a LAN client is refused.
  EXPECT_EQ(approve(std::nullopt, "/?mirel=", none, none)->text, kTokenMismatch);
}

TEST(Token, GeneratedTokensAreFreshHex) {
  auto a = auth::Token::generate();
  auto b = auth::Token::generate();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Two draws must differ, and each must be 64 lowercase hex characters.
  EXPECT_NE(a->value, b->value);
  for (const auto* t : {&a->value, &b->value}) {
    EXPECT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(Token, ShortOrMissingSourceIsAnEntropyError) {
  // The process id keeps this directory apart from other test runs.
  const auto dir = std::filesystem::temp_directory_path() / ("mirel-token-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto short_file = dir / "short";
  std::ofstream(short_file) << "only a few bytes";
  // A file shorter than the token needs yields an Entropy error rather than a shorter token.
  auto r = auth::Token::generate_from(short_file.c_str());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), "Entropy(\"failed to fill whole buffer\")");
  auto missing = auth::Token::generate_from((dir / "none").c_str());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "起動トークンを作れないので待ち受けない: No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirel::daemon::server
