// The token service with its revoked-token store on the real redis-server.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <ctime>
#include <functional>
#include <limits>
#include <thread>

#include "kit/auth/auther.h"
#include "kit/auth/jwtauth.h"
#include "kit/auth/redisx.h"
#include "kit/auth/respellings.h"
#include "kit/json/reader.h"
#include "kit/redisdb/helpers.h"
#include "kit/util/ids/encoding.h"
#include "kit/wait.h"

namespace kit::auth {
namespace {

using namespace std::chrono_literals;
using contextx::Context;
using redisdb::testing::RequireEnv;

constexpr char kKey[] = "test-signing-key";

// The Unix second on the clock the token service reads.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Waits until early in a Unix second.
void AtSecondStart() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto into = now % 1s;
  if (into > 500ms) std::this_thread::sleep_for(1s - into + 10ms);
}

// Runs f, early in a Unix second, until one run of it begins and ends within the same second, so
// that a test that compares whole seconds holds on a machine that pauses anywhere; the failures
// of a run that straddled a second are dropped with it.
void InOneSecond(const std::function<void()>& f) {
  constexpr int kTries = 5;
  for (int attempt = 1;; ++attempt) {
    AtSecondStart();
    const auto second = Now();
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      f();
    }
    const bool within = Now() == second;
    if (!within && attempt < kTries) continue;
    if (!within) ADD_FAILURE() << "no run within one second in " << kTries << " tries";
    for (int i = 0; i < failures.size(); ++i) {
      const auto& r = failures.GetTestPartResult(i);
      ADD_FAILURE_AT(r.file_name() ? r.file_name() : "?", r.line_number()) << r.message();
    }
    return;
  }
}

// Runs f and returns the ResponseError it throws.
template <class F>
errors::ResponseError Thrown(F&& f) {
  try {
    f();
  } catch (const errors::ResponseError& e) {
    return e;
  }
  ADD_FAILURE() << "no ResponseError thrown";
  return errors::ResponseError();
}

struct Claims {
  std::string header = R"({"alg":"HS256","typ":"JWT"})";
  std::string body;
};

// A token with any header and claims, signed by HMAC (SHA-256 unless told) with key.
std::string Forge(const std::string& header, const std::string& claims, const std::string& key = kKey,
                  jws::Alg alg = jws::Alg::HS256) {
  std::string t = jws::EncodeSegment(header) + "." + jws::EncodeSegment(claims);
  return t + "." + jws::EncodeSegment(jws::Hmac(alg, key, t));
}

std::string ClaimsAt(int64_t exp, int64_t iat, int64_t nbf) {
  jwtauth::CustomClaims c;
  c.ExpiresAt = exp;
  c.IssuedAt = iat;
  c.NotBefore = nbf;
  c.Subject = "u1";
  c.ProjectID = "p1";
  c.Custom.TokenType = "project";
  return c.ToJSON();
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Redis r;
    r.Addrs = {RequireEnv("TEST_REDIS_ADDR")};
    db_ = redisdb::NewRedisDB(r);
    settings_.SigningKey = kKey;
    settings_.Expired = 7200;
    settings_.RedisPrefix = "test:revoked:" + std::to_string(::getpid()) + ":";
    auth_ = auther::NewAuth(db_.client, settings_);
  }
  void TearDown() override {
    if (db_.cleanup) db_.cleanup();
  }

  void ExpectInvalid(const std::string& token, const std::string& message, int64_t code = 100010001) {
    const auto e = Thrown([&] { auth_->ParseUserID(ctx_, token); });
    EXPECT_EQ(e.StatusCode(), 401) << token;
    EXPECT_EQ(e.Code(), code) << token;
    EXPECT_EQ(e.Message(), message) << token;
  }

  redisdb::RedisDB db_;
  config::JWTAuth settings_;
  std::shared_ptr<Auther> auth_;
  Context ctx_;
};

TEST_F(TokenTest, IssueAndParse) {
  InOneSecond([&] {
    const auto now = Now();
    const auto info = auth_->GenerateToken(ctx_, Custom{"project"}, "p1", "u1");
    EXPECT_EQ(info->GetTokenType(), "Bearer");
    EXPECT_EQ(info->GetExpiresAt(), now + 7200);
    EXPECT_EQ(info->EncodeToJSON(), R"({"access_token":")" + info->GetAccessToken() +
                                        R"(","token_type":"Bearer","expires_at":)" + std::to_string(now + 7200) + "}");

    const auto parts = jws::Split(info->GetAccessToken());
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(jws::DecodeSegment(parts[0]), R"({"alg":"HS512","typ":"JWT"})");
    EXPECT_EQ(jws::DecodeSegment(parts[1]),
              R"({"exp":)" + std::to_string(now + 7200) + R"(,"iat":)" + std::to_string(now) + R"(,"nbf":)" +
                  std::to_string(now) + R"(,"sub":"u1","projectId":"p1","custom":{"tokenType":"project"}})");

    const auto user = auth_->ParseUserID(ctx_, info->GetAccessToken());
    EXPECT_EQ(user.custom.TokenType, "project");
    EXPECT_EQ(user.projectID, "p1");
    EXPECT_EQ(user.userID, "u1");
  });
}

TEST_F(TokenTest, SigningMethodSetting) {
  struct Case {
    const char* setting;
    const char* alg;
  } cases[] = {{"HS256", "HS256"}, {"HS384", "HS384"}, {"HS512", "HS512"}, {"", "HS512"}, {"hs256", "HS512"}, {"RS256", "HS512"}};
  for (const auto& c : cases) {
    auto s = settings_;
    s.SigningMethod = c.setting;
    const auto a = auther::NewAuth(db_.client, s);
    const auto tok = a->GenerateToken(ctx_, Custom{"spm"}, "p", "u")->GetAccessToken();
    const auto header = json::Parse(jws::DecodeSegment(jws::Split(tok)[0]));
    EXPECT_EQ(header["alg"], c.alg) << c.setting;
    // Any configured method accepts every HMAC method signed with the key.
    EXPECT_EQ(auth_->ParseUserID(ctx_, tok).userID, "u");
  }
}

TEST_F(TokenTest, EmptySigningKeyIsRefused) {
  auto s = settings_;
  s.SigningKey.clear();
  try {
    auther::NewAuth(db_.client, s);
    ADD_FAILURE() << "an empty key was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("JWTAuth.SigningKey"), std::string::npos) << e.what();
  }
  EXPECT_THROW(jwtauth::New(nullptr), std::invalid_argument);
}

TEST_F(TokenTest, MalformedTokens) {
  const auto now = Now();
  const auto good = ClaimsAt(now + 100, now, now);
  const std::string hdr = R"({"alg":"HS256","typ":"JWT"})";
  struct Case {
    std::string token;
    std::string message;
  } cases[] = {
      {"abc.def", "token contains an invalid number of segments"},
      {"a.b.c.d", "token contains an invalid number of segments"},
      {"Bearer " + Forge(hdr, good), "tokenstring should not contain 'bearer '"},
      {"bEaReR " + Forge(hdr, good), "tokenstring should not contain 'bearer '"},
      {"!!." + jws::EncodeSegment(good) + ".sig", "illegal base64 data at input byte 0"},
      {Forge(R"({"typ":"JWT"})", good), "signing method (alg) is unspecified."},
      {Forge(R"({"alg":7})", good), "signing method (alg) is unspecified."},
      {Forge(R"({"alg":"XS256"})", good), "signing method (alg) is unavailable."},
      {Forge(R"({"alg":"RS256","typ":"JWT"})", good), "无效令牌或者签名方法"},
      {Forge(R"({"alg":"none","typ":"JWT"})", good), "无效令牌或者签名方法"},
      {jws::EncodeSegment(R"({"alg":"none"})") + "." + jws::EncodeSegment(good) + ".", "无效令牌或者签名方法"},
      {Forge(hdr, good, "another-key"), "signature is invalid"},
      {Forge(hdr, good).substr(0, Forge(hdr, good).rfind('.')) + ".", "signature is invalid"},
      {Forge(hdr, good) + "!", "illegal base64 data at input byte 43"},
      {Forge(hdr, R"({"exp":"soon"})"), "json: cannot unmarshal string into Go struct field CustomClaims.exp of type int64"},
      // exp is whole seconds within int64: a fraction or one past the range is unreadable, not a time.
      {Forge(hdr, R"({"exp":)" + std::to_string(now + 100) + ".5}"),
       "json: cannot unmarshal number " + std::to_string(now + 100) + ".5 into Go struct field CustomClaims.exp of type int64"},
      {Forge(hdr, R"({"exp":9223372036854775808})"),
       "json: cannot unmarshal number 9223372036854775808 into Go struct field CustomClaims.exp of type int64"},
      {Forge(hdr, R"({"sub":5})"), "json: cannot unmarshal number 5 into Go struct field CustomClaims.sub of type string"},
      {Forge(hdr, R"([1])"), "json: cannot unmarshal array into Go value of type jwtauth.CustomClaims"},
  };
  for (const auto& c : cases) ExpectInvalid(c.token, c.message);

  // Broken JSON gives the decoder's text.
  const auto e = Thrown([&] { auth_->ParseUserID(ctx_, Forge(hdr, "{nope")); });
  EXPECT_EQ(e.Code(), 100010001);
  EXPECT_FALSE(e.Message().empty());
}

TEST_F(TokenTest, TimeClaims) {
  InOneSecond([&] {
    const auto now = Now();
    const std::string hdr = R"({"alg":"HS256","typ":"JWT"})";
    ExpectInvalid(Forge(hdr, ClaimsAt(now - 65, now - 100, now - 100)), "token is expired by 1m5s");
    ExpectInvalid(Forge(hdr, ClaimsAt(now - 3723, now - 4000, 0)), "token is expired by 1h2m3s");
    ExpectInvalid(Forge(hdr, ClaimsAt(now - 5, 0, 0)), "token is expired by 5s");
    // The exp second itself is past the token's life.
    ExpectInvalid(Forge(hdr, ClaimsAt(now, 0, 0)), "token is expired by 0s");
    EXPECT_EQ(auth_->ParseUserID(ctx_, Forge(hdr, ClaimsAt(now + 1, 0, 0))).userID, "u1");
    // A wrong signature wins over every claim.
    ExpectInvalid(Forge(hdr, ClaimsAt(now - 65, now - 100, now - 100), "other"), "signature is invalid");
    ExpectInvalid(Forge(hdr, ClaimsAt(now + 100, now + 50, 0)), "Token used before issued");
    ExpectInvalid(Forge(hdr, ClaimsAt(now + 100, 0, now + 50)), "token is not valid yet");
    // Not-yet-valid wins over issued-in-the-future, which wins over expired.
    ExpectInvalid(Forge(hdr, ClaimsAt(now - 10, now + 50, now + 50)), "token is not valid yet");
    ExpectInvalid(Forge(hdr, ClaimsAt(now - 10, now + 50, 0)), "Token used before issued");
    // Absent time claims are not checked.
    EXPECT_EQ(auth_->ParseUserID(ctx_, Forge(hdr, ClaimsAt(0, 0, 0))).projectID, "p1");
  });
}

// Claims at the ends of int64: no overflow in any difference, and the right verdict.
TEST_F(TokenTest, TimeClaimsAtTheEndsOfTheRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  const std::string hdr = R"({"alg":"HS256","typ":"JWT"})";
  const std::string longest = "token is expired by 2562047h47m16.854775807s";
  struct Case {
    int64_t exp, iat, nbf;
    std::string message;  // empty: accepted
  } cases[] = {
      {kMin, 0, 0, longest},
      {kMin + 1, kMin, kMin, longest},
      {kMax, kMin, kMin, ""},
      {kMax, 0, kMax, "token is not valid yet"},
      {kMax, kMax, 0, "Token used before issued"},
      {kMin, kMax, kMax, "token is not valid yet"},
  };
  for (const auto& c : cases) {
    const std::string token = Forge(hdr, ClaimsAt(c.exp, c.iat, c.nbf));
    if (c.message.empty()) {
      EXPECT_EQ(auth_->ParseUserID(ctx_, token).projectID, "p1") << c.exp;
    } else {
      ExpectInvalid(token, c.message);
    }
  }
}

// A token minted elsewhere with nbf = iat = now, read the moment its second begins (where a
// coarse clock such as std::time's may still show the second before).
TEST_F(TokenTest, NotBeforeNowIsAcceptedAtOnce) {
  const std::string hdr = R"({"alg":"HS256","typ":"JWT"})";
  using std::chrono::system_clock;
  auto second = [](system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Close to the end of a second; a sleep that overruns into the next one only makes the wait
    // for the boundary longer.
    const auto into = system_clock::now().time_since_epoch() % 1s;
    if (into < 950ms) std::this_thread::sleep_for(950ms - into);
    const int64_t next = second(system_clock::now()) + 1;
    const std::string token = Forge(hdr, ClaimsAt(next + 60, next, next));
    while (second(system_clock::now()) < next) {
    }
    EXPECT_EQ(auth_->ParseUserID(ctx_, token).userID, "u1") << "attempt " << attempt;
  }
}

// A token lives up to the start of its exp second: with a lifetime of 0 it is expired at once,
// with 1 it is accepted for the second it was issued in.
TEST_F(TokenTest, TheExpSecondIsExpired) {
  for (const int64_t lifetime : {0, 1}) {
    auto s = settings_;
    s.Expired = lifetime;
    const auto a = auther::NewAuth(db_.client, s);
    std::string tok;
    InOneSecond([&] {
      tok = a->GenerateToken(ctx_, Custom{"project"}, "p1", "u1")->GetAccessToken();
      if (lifetime == 0) {
        ExpectInvalid(tok, "token is expired by 0s");
      } else {
        EXPECT_EQ(a->ParseUserID(ctx_, tok).userID, "u1");
      }
    });
    if (lifetime == 0) continue;
    std::this_thread::sleep_for(1100ms);
    const auto e = Thrown([&] { a->ParseUserID(ctx_, tok); });
    EXPECT_EQ(e.Code(), 100010001);
    EXPECT_EQ(e.Message().rfind("token is expired by ", 0), 0u) << e.Message();
  }
}

// A token is valid in its one spelling only; every other one is refused as malformed before the
// revocation store or any cache is asked, even when the token itself is revoked.
TEST_F(TokenTest, OneSpellingPerToken) {
  AtSecondStart();
  const auto now = Now();
  const auto store = redisx::NewTrackedStore(db_.client, settings_.RedisPrefix, 100);
  jwtauth::options o;
  o.signingKey = kKey;
  const auto a = std::make_shared<jwtauth::JWTAuth>(store, o);
  // Header and claims padded with blanks so that each part's last character has unused bits:
  // four in one part and two in the other, and both widths in the signatures of HS256 and HS512.
  auto padded = [](std::string json, size_t mod3) {
    while (json.size() % 3 != mod3) json.insert(json.size() - 1, " ");
    return json;
  };
  const std::string claims = ClaimsAt(now + 100, now, now);
  const std::string tokens[] = {
      Forge(padded(R"({"alg":"HS256","typ":"JWT"})", 1), padded(claims, 2)),
      Forge(padded(R"({"alg":"HS512","typ":"JWT"})", 2), padded(claims, 1), kKey, jws::Alg::HS512),
  };
  for (const auto& tok : tokens) {
    ASSERT_EQ(a->ParseUserID(ctx_, tok).userID, "u1");
    a->DestroyToken(ctx_, tok);
    const auto e = Thrown([&] { a->ParseUserID(ctx_, tok); });
    ASSERT_EQ(e.Code(), 100010002) << "not revoked";
    const auto before = store->GetStats();
    const auto variants = testing::Respellings(tok);
    EXPECT_GE(variants.size(), 3u * 10);
    const auto original = jws::Split(tok);
    for (const auto& [variant, what, same_bytes, printable] : variants) {
      if (same_bytes) {
        const auto parts = jws::Split(variant);
        ASSERT_EQ(parts.size(), 3u) << what;
        for (size_t i = 0; i < 3; ++i) {
          EXPECT_EQ(ids::Base64RawURLDecode(parts[i]), ids::Base64RawURLDecode(original[i])) << what;
        }
      }
      const auto fault = Thrown([&] { a->ParseUserID(ctx_, variant); });
      EXPECT_EQ(fault.StatusCode(), 401) << what;
      EXPECT_EQ(fault.Code(), 100010001) << what;
      EXPECT_EQ(fault.Message().rfind("illegal base64 data at input byte ", 0), 0u) << what << ": " << fault.Message();
      EXPECT_THROW(a->DestroyToken(ctx_, variant), errors::ResponseError) << what;
    }
    const auto after = store->GetStats();
    EXPECT_EQ(after.local + after.remote, before.local + before.remote) << "a respelling reached the store";
  }
}

// Runs f on a thread of its own with a stack of `bytes`.
void OnStack(size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// The header and claims are read before the signature is checked, with a small nesting bound:
// a deep document in either is refused at once, on a modest stack in every build (sanitizers
// included).
TEST_F(TokenTest, DeepNestingIsRefused) {
  const auto a = jwtauth::New(nullptr, {jwtauth::SetSigningKey(kKey)});
  OnStack(512 * 1024, [&] {
    const std::string hdr = R"({"alg":"HS256","typ":"JWT"})";
    const auto claims = ClaimsAt(Now() + 100, 0, 0);
    for (const size_t levels : {100, 20000}) {
      const std::string deep = std::string(levels, '[') + std::string(levels, ']');
      const std::string tokens[] = {
          Forge(deep, claims),
          Forge(hdr, deep),
          Forge(R"({"alg":"HS256","x":)" + deep + "}", claims),
          Forge(hdr, R"({"sub":"u1","custom":)" + deep + "}"),
          Forge(deep, deep),
      };
      for (const auto& tok : tokens) {
        const auto e = Thrown([&] { a->ParseUserID(ctx_, tok); });
        EXPECT_EQ(e.StatusCode(), 401) << levels;
        EXPECT_EQ(e.Code(), 100010001) << levels;
        EXPECT_NE(e.Message().find("exceeded max depth"), std::string::npos) << levels << ": " << e.Message().substr(0, 200);
      }
    }
    // A few levels are still read.
    const auto nested = Forge(hdr, R"({"sub":"u1","x":[[[[{"y":[1]}]]]],"custom":{"tokenType":"project"}})");
    EXPECT_EQ(a->ParseUserID(ctx_, nested).userID, "u1");
  });
}

TEST_F(TokenTest, RememberedTokensAreCheckedAgain) {
  // A token whose signature was verified once is remembered; the key function still decides and
  // a changed key verifies it again.
  std::string key = kKey;
  bool refuse = false;
  jwtauth::options o;
  o.signingKey = kKey;
  o.keyfunc = [&](const jwtauth::Token&) -> std::string {
    if (refuse) throw std::runtime_error("key withdrawn");
    return key;
  };
  const auto a = std::make_shared<jwtauth::JWTAuth>(nullptr, o);
  const auto now = Now();
  const auto tok = Forge(R"({"alg":"HS256","typ":"JWT"})", ClaimsAt(now + 100, now, now));
  EXPECT_EQ(a->ParseUserID(ctx_, tok).userID, "u1");
  EXPECT_EQ(a->ParseUserID(ctx_, tok).userID, "u1");
  refuse = true;
  auto e = Thrown([&] { a->ParseUserID(ctx_, tok); });
  EXPECT_EQ(e.Code(), 100010001);
  EXPECT_EQ(e.Message(), "key withdrawn");
  refuse = false;
  key = "another-key";
  e = Thrown([&] { a->ParseUserID(ctx_, tok); });
  EXPECT_EQ(e.Message(), "signature is invalid");
  key = kKey;
  EXPECT_EQ(a->ParseUserID(ctx_, tok).projectID, "p1");
}

TEST_F(TokenTest, EmptyToken) {
  const auto e = Thrown([&] { auth_->ParseUserID(ctx_, ""); });
  EXPECT_TRUE(errors::Is(std::make_exception_ptr(e), ErrInvalidToken()));
  EXPECT_EQ(e.StatusCode(), 401);
  EXPECT_EQ(e.Code(), 100010002);
  EXPECT_EQ(e.Message(), "无效令牌或者签名方法");
  EXPECT_FALSE(errors::Is(std::make_exception_ptr(e), errors::ErrInvalidToken));
}

TEST_F(TokenTest, RevokedTokenUntilItExpires) {
  auto s = settings_;
  s.Expired = 2;
  const auto a = auther::NewAuth(db_.client, s);
  std::shared_ptr<TokenInfo> info;
  std::string tok, key;
  // Revoked while it is still valid (it is for the second it was issued in and the next).
  InOneSecond([&] {
    info = a->GenerateToken(ctx_, Custom{"project"}, "p1", "u1");
    tok = info->GetAccessToken();
    key = settings_.RedisPrefix + tok;
    a->DestroyToken(ctx_, tok);

    EXPECT_EQ(db_.client->Get(ctx_, key).Result(), "1");
    auto e = Thrown([&] { a->ParseUserID(ctx_, tok); });
    EXPECT_TRUE(errors::Is(std::make_exception_ptr(e), ErrInvalidToken()));
    EXPECT_EQ(e.Code(), 100010002);
    a->DestroyToken(ctx_, tok);  // twice: stored again
  });

  // The entry outlives the last valid second of the token, then goes (by its own time to live,
  // counted from a moment in the second of the revocation).
  std::this_thread::sleep_for(std::chrono::seconds(info->GetExpiresAt() - Now() + 1) + 100ms);
  auto e = Thrown([&] { a->ParseUserID(ctx_, tok); });
  EXPECT_EQ(e.Code(), 100010001);
  EXPECT_EQ(e.Message().rfind("token is expired by ", 0), 0u) << e.Message();
  EXPECT_TRUE(kittest::Eventually([&] { return db_.client->Exists(ctx_, {key}).Result() == 0; }, 5s))
      << "the revocation outlived its token";

  // An expired token cannot be revoked.
  e = Thrown([&] { a->DestroyToken(ctx_, tok); });
  EXPECT_EQ(e.Code(), 100010001);
}

// Far-away expiries, up to the largest exp a token can carry: the revocation is kept for good,
// never for what a lifetime wrapped in milliseconds would give (2^64 ms + 384 ms is the second).
TEST_F(TokenTest, RevocationOfAFarAwayExpiryHolds) {
  const auto store = redisx::NewStore(db_.client, settings_.RedisPrefix);
  for (const int64_t exp : {std::numeric_limits<int64_t>::max(), Now() + 18446744073709551}) {
    const std::string tok = Forge(R"({"alg":"HS256","typ":"JWT"})", ClaimsAt(exp, 0, 0));
    EXPECT_EQ(auth_->ParseUserID(ctx_, tok).userID, "u1");
    auth_->DestroyToken(ctx_, tok);
    EXPECT_EQ(redisdb::testing::Raw(RequireEnv("TEST_REDIS_ADDR"), {"PTTL", settings_.RedisPrefix + tok}).integer, -1)
        << exp;
    ExpectInvalid(tok, "无效令牌或者签名方法", 100010002);
    EXPECT_TRUE(store->Delete(ctx_, tok));
  }
}

TEST_F(TokenTest, StoreDelete) {
  const auto store = redisx::NewStore(db_.client, settings_.RedisPrefix);
  const std::string tok = "not-even-a-token";
  EXPECT_FALSE(store->Check(ctx_, tok));
  store->Set(ctx_, tok, 30s);
  EXPECT_TRUE(store->Check(ctx_, tok));
  EXPECT_TRUE(store->Delete(ctx_, tok));
  EXPECT_FALSE(store->Delete(ctx_, tok));
  EXPECT_FALSE(store->Check(ctx_, tok));
}

TEST_F(TokenTest, UnreachableRedis) {
  // Built without PING: every command fails to connect.
  redisdb::Options o;
  o.addrs = {"127.0.0.1:1"};
  auto cli = std::make_shared<redisdb::RedisClient>(o, redisdb::Script::Unlock());
  const auto a = auther::NewAuth(cli, settings_);
  const auto tok = a->GenerateToken(ctx_, Custom{"project"}, "p1", "u1")->GetAccessToken();

  const auto e = Thrown([&] { a->ParseUserID(ctx_, tok); });
  EXPECT_EQ(e.StatusCode(), 401);
  EXPECT_EQ(e.Code(), 100010003);
  EXPECT_EQ(e.Message(), "store错误,dial tcp 127.0.0.1:1: connect: connection refused");

  // Revoking passes the client's error on unchanged.
  EXPECT_THROW(a->DestroyToken(ctx_, tok), redisdb::NetError);
}

}  // namespace
}  // namespace kit::auth
