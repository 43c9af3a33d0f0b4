// Reads, writes, fail-over and bounded failures of the etcd client.
#include <gtest/gtest.h>

#include "kit/errors/errors.h"
#include "kit/etcd/helpers.h"

namespace etcdtest {
namespace {

using kit::etcd::Error;

// Keys are written out of key order, and "docsX" and "doc" share the text but not the "docs/"
// prefix, so the range must return just the three keys, sorted.
TEST(EtcdClient, PrefixRangeReturnsOnlyKeysUnderThePrefixInKeyOrder) {
  auto cli = SharedClient();
  const std::string p = UniquePrefix();
  cli->Put(Bg(), p + "docs/b.yaml", "b: 2");
  cli->Put(Bg(), p + "docs/a.json", "{\"a\":1}");
  cli->Put(Bg(), p + "docs/c", "plain");
  cli->Put(Bg(), p + "docsX", "outside");  // shares the text but not the prefix "docs/"
  cli->Put(Bg(), p + "doc", "outside");

  auto r = cli->GetPrefix(Bg(), p + "docs/");
  ASSERT_EQ(r.kvs.size(), 3u);
  EXPECT_EQ(r.kvs[0].key, p + "docs/a.json");
  EXPECT_EQ(r.kvs[0].value, "{\"a\":1}");
  EXPECT_EQ(r.kvs[1].key, p + "docs/b.yaml");
  EXPECT_EQ(r.kvs[2].key, p + "docs/c");
  EXPECT_FALSE(r.more);
  EXPECT_GE(r.revision, r.kvs[2].mod_revision);

  // With limit 2, two keys come back, more is set, and count still reports all 3 matches.
  etcd::RangeOptions limited;
  limited.prefix = true;
  limited.limit = 2;
  auto l = cli->Range(Bg(), p + "docs/", limited);
  EXPECT_EQ(l.kvs.size(), 2u);
  EXPECT_TRUE(l.more);
  EXPECT_EQ(l.count, 3);

  // A read at an earlier revision sees the store as it was.
  auto before = cli->Get(Bg(), p + "doc");
  ASSERT_TRUE(before);
  cli->Put(Bg(), p + "doc", "changed");
  etcd::RangeOptions at;
  // Reading at the old key's mod_revision shows the value from before the later Put.
  at.revision = before->mod_revision;
  auto old = cli->Range(Bg(), p + "doc", at);
  ASSERT_EQ(old.kvs.size(), 1u);
  EXPECT_EQ(old.kvs[0].value, "outside");

  EXPECT_FALSE(cli->Get(Bg(), p + "docs/missing"));
  EXPECT_EQ(cli->DeletePrefix(Bg(), p + "docs/"), 3);
  EXPECT_TRUE(cli->GetPrefix(Bg(), p + "docs/").kvs.empty());
  EXPECT_EQ(cli->Delete(Bg(), p + "docsX"), 1);
  EXPECT_EQ(cli->Delete(Bg(), p + "docsX"), 0);
  // An empty prefix, which would match every key, is refused; the last line deletes what is left
  // under the test's prefix.
  EXPECT_THROW(cli->DeletePrefix(Bg(), ""), Error);
  cli->DeletePrefix(Bg(), p);
}

TEST(EtcdClient, BinaryKeysAndValuesRoundTrip) {
  auto cli = SharedClient();
  const std::string p = UniquePrefix();
  // The length is given, so the NUL byte and 0xff stay part of the key instead of ending it.
  const std::string key = p + std::string("k\xff\x00z", 4);
  const std::string value("\x00\x01\xfe\xff", 4);
  cli->Put(Bg(), key, value);
  auto got = cli->GetPrefix(Bg(), p);
  ASSERT_EQ(got.kvs.size(), 1u);
  EXPECT_EQ(got.kvs[0].key, key);
  EXPECT_EQ(got.kvs[0].value, value);
  cli->DeletePrefix(Bg(), p);
}

TEST(EtcdClient, FailsOverToTheMemberThatAnswers) {
  const std::string live = RequiredEnv("TEST_ETCD_ENDPOINTS");
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
  // The live member comes first, last, or after two dead ones; five puts make sure some calls
  // start at a dead member.
  const std::vector<std::vector<std::string>> cases = {{dead, live}, {live, dead}, {dead, dead, live}};
  for (const auto& endpoints : cases) {
    SCOPED_TRACE(endpoints.front() + " first");
    auto cli = etcd::Client::Connect(Bg(), ConfigFor(endpoints));
    const std::string p = UniquePrefix();
    // Many calls, so that some start at the dead member.
    for (int i = 0; i < 5; ++i) cli->Put(Bg(), p + std::to_string(i), "v");
    EXPECT_EQ(cli->GetPrefix(Bg(), p).kvs.size(), 5u);
    cli->DeletePrefix(Bg(), p);
  }
}

TEST(EtcdClient, ConnectToAClosedPortEndsWithTheContextAndNamesTheEndpoint) {
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
  etcd::Config cfg;
  cfg.Endpoints = {"http://" + dead};
  cfg.Username = "app";
  cfg.Password = "s3cret-pw";

  struct Case {
    const char* name;
    int64_t dial_timeout;
    std::chrono::milliseconds ctx_timeout;  // 0: Background
  };
  // One case bounds the call with an 800 ms context deadline and no dial timeout; the other uses a
  // one-unit dial timeout with a Background context. Both must end as a context error that Is
  // matches to DeadlineExceeded, naming the endpoint but never the password.
  for (const Case& c : {Case{"context deadline", 0, 800ms}, Case{"dial timeout", 1, 0ms}}) {
    SCOPED_TRACE(c.name);
    cfg.DialTimeout = c.dial_timeout;
    contextx::Context ctx = Bg();
    // A no-op for the Background case, so cancel() below can always be called; in the timeout case
    // it releases the context.
    contextx::CancelFunc cancel = [] {};
    if (c.ctx_timeout.count() > 0) {
      auto r = contextx::WithTimeout(Bg(), c.ctx_timeout);
      ctx = r.ctx;
      cancel = r.cancel;
    }
    auto start = std::chrono::steady_clock::now();
    try {
      etcd::Client::Connect(ctx, cfg);
      FAIL() << "connected to a closed port";
    } catch (const Error& e) {
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, 20s);  // a second's bound kept, not a wait for good
      EXPECT_EQ(e.kind(), Error::Kind::kContext);
      std::string text = e.what();
      EXPECT_NE(text.find(dead), std::string::npos) << text;
      EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
      EXPECT_TRUE(kit::errors::Is(std::make_exception_ptr(e), contextx::DeadlineExceeded())) << text;
    }
    cancel();
  }
}

TEST(EtcdClient, UnusableSettingsAreRefusedAtOnce) {
  // No endpoint, an empty endpoint and an https endpoint are all refused at connect; the kind is
  // checked for the first case only.
  EXPECT_THROW(etcd::Client::Connect(Bg(), ConfigFor({})), Error);
  EXPECT_THROW(etcd::Client::Connect(Bg(), ConfigFor({""})), Error);
  EXPECT_THROW(etcd::Client::Connect(Bg(), ConfigFor({"https://127.0.0.1:2379"})), Error);
  try {
    etcd::Client::Connect(Bg(), ConfigFor({}));
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kConfig);
  }
}

TEST(EtcdClient, CallsToAStoppedServerFailClearlyAndWithinTheirContext) {
  EtcdProcess server;
  server.Start();
  auto cli = etcd::Client::Connect(Bg(), ConfigFor({server.Endpoint()}));
  cli->Put(Bg(), "/k", "v");
  server.Stop();

  // Without a deadline: a prompt error that names the endpoint.
  auto start = std::chrono::steady_clock::now();
  try {
    cli->Get(Bg(), "/k");
    FAIL() << "read from a stopped server";
  } catch (const Error& e) {
    // The error must come well before a wait for the server's return, and it must name the stopped
    // client port.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not a wait for the server's return
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(server.ClientPort())), std::string::npos)
        << e.what();
  }
  // A watch cannot start either.
  Recorder rec;
  EXPECT_THROW(cli->Watch(Bg(), "/k", {}, rec.Callback()), Error);

  // A cancelled context ends a call at once.
  auto [ctx, cancel] = contextx::WithCancel(Bg());
  cancel();
  try {
    cli->Put(ctx, "/k", "v");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kContext);
    EXPECT_TRUE(kit::errors::Is(std::make_exception_ptr(e), contextx::Canceled()));
  }

  // The client finds the server again once it is back.
  server.Start();
  // Eventually retries the read until the restarted server answers; errors in between count as not
  // yet.
  EXPECT_TRUE(Eventually(
      [&] {
        try {
          return cli->Get(Bg(), "/k").has_value();
        } catch (const Error&) {
          return false;
        }
      }));

  // After Close, every call is expected to throw.
  cli->Close();
  EXPECT_THROW(cli->Get(Bg(), "/k"), Error);
}

}  // namespace
}  // namespace etcdtest
