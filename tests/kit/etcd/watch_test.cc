// Watches: puts and deletes are seen, and a broken stream resumes where it stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "kit/etcd/helpers.h"

namespace etcdtest {
namespace {

using ::testing::ElementsAre;

TEST(EtcdWatch, SeesPutsAndDeletesUnderThePrefixOnly) {
  auto cli = SharedClient();
  const std::string p = UniquePrefix();
  Recorder rec;
  etcd::WatchOptions o;
  o.prefix = true;
  o.prev_kv = true;
  auto w = cli->Watch(Bg(), p + "svc/", o, rec.Callback());

  cli->Put(Bg(), p + "svc/1", "a");
  cli->Put(Bg(), p + "other", "x");
  cli->Put(Bg(), p + "svc/1", "b");
  cli->Delete(Bg(), p + "svc/1");

  auto events = rec.WaitEvents(3);
  EXPECT_THAT(Describe(events), ElementsAre("put " + p + "svc/1=a", "put " + p + "svc/1=b", "delete " + p + "svc/1"));
  ASSERT_EQ(events.size(), 3u);
  ASSERT_TRUE(events[1].prev_kv);
  EXPECT_EQ(events[1].prev_kv->value, "a");
  EXPECT_EQ(events[2].kv.version, 0);
  EXPECT_GT(events[2].kv.mod_revision, events[1].kv.mod_revision);
  EXPECT_EQ(w->NextRevision(), events[2].kv.mod_revision + 1);

  w->Stop();
  cli->Put(Bg(), p + "svc/2", "after stop");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Events().size(), 3u);
  cli->DeletePrefix(Bg(), p);
}

TEST(EtcdWatch, StartRevisionReplaysHistory) {
  auto cli = SharedClient();
  const std::string p = UniquePrefix();
  int64_t first = cli->Put(Bg(), p + "k", "1");
  cli->Put(Bg(), p + "k", "2");
  Recorder rec;
  etcd::WatchOptions o;
  o.start_revision = first;
  auto w = cli->Watch(Bg(), p + "k", o, rec.Callback());
  EXPECT_THAT(Describe(rec.WaitEvents(2)), ElementsAre("put " + p + "k=1", "put " + p + "k=2"));
  cli->DeletePrefix(Bg(), p);
}

TEST(EtcdWatch, ReceiverMayStopItsOwnWatch) {
  auto cli = SharedClient();
  const std::string p = UniquePrefix();
  std::unique_ptr<etcd::Watcher> w;
  std::mutex mu;
  int calls = 0;
  w = cli->Watch(Bg(), p, {.prefix = true}, [&](const etcd::WatchResponse&) {
    std::lock_guard lock(mu);
    ++calls;
    w->Stop();
  });
  cli->Put(Bg(), p + "a", "1");
  EXPECT_TRUE(Eventually([&] { std::lock_guard lock(mu); return calls == 1; }));
  cli->Put(Bg(), p + "b", "2");
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 1);
  cli->DeletePrefix(Bg(), p);
}

// The server goes away; while the watcher cannot reach it, a change is made (through another
// port of the same server); when the server is back on the watcher's port, the watch delivers
// that change once and nothing twice.
TEST(EtcdWatch, ResumesFromTheLastRevisionAfterTheServerRestarts) {
  EtcdProcess server;
  server.Start();
  auto cli = etcd::Client::Connect(Bg(), ConfigFor({server.Endpoint()}));
  Recorder rec;
  auto w = cli->Watch(Bg(), "/svc/", {.prefix = true}, rec.Callback());

  cli->Put(Bg(), "/svc/a", "1");
  cli->Delete(Bg(), "/svc/a");
  ASSERT_EQ(rec.WaitEvents(2).size(), 2u);

  server.Stop();
  const int other_port = FreePort();
  server.Start(other_port);
  server.Ctl({"put", "/svc/b", "2"}, "", other_port);
  server.Ctl({"put", "/elsewhere", "x"}, "", other_port);
  server.Stop();
  server.Start();

  auto events = rec.WaitEvents(3);
  cli->Put(Bg(), "/svc/c", "3");
  events = rec.WaitEvents(4);
  EXPECT_THAT(Describe(events), ElementsAre("put /svc/a=1", "delete /svc/a", "put /svc/b=2", "put /svc/c=3"));
  for (const auto& r : rec.Responses()) EXPECT_FALSE(r.compacted);
}

// What a receiver holds after the answers: events applied in order, a reset answer replacing it.
std::map<std::string, std::string> Held(const std::vector<etcd::WatchResponse>& responses) {
  std::map<std::string, std::string> held;
  for (const auto& r : responses) {
    if (r.reset) held.clear();
    for (const auto& e : r.events) {
      if (e.type == etcd::Event::Type::Put) {
        held[e.kv.key] = e.kv.value;
      } else {
        held.erase(e.kv.key);
      }
    }
  }
  return held;
}

// The server comes back empty (data lost): its new history is behind the revision the watch
// stood at, or has passed it already before the watch reconnects. Either way the watch reads the
// range afresh, hands over the whole current state, and the changes after it arrive as events.
TEST(EtcdWatch, StartsOverWhenTheServerComesBackEmpty) {
  for (const bool passed : {false, true}) {
    SCOPED_TRACE(passed ? "new history past the watch" : "new history behind the watch");
    EtcdProcess server;
    server.Start();
    auto cli = etcd::Client::Connect(Bg(), ConfigFor({server.Endpoint()}));
    Recorder rec;
    auto w = cli->Watch(Bg(), "/svc/", {.prefix = true}, rec.Callback());
    for (int i = 0; i < 5; ++i) cli->Put(Bg(), "/svc/old", std::to_string(i));
    cli->Put(Bg(), "/svc/gone", "x");
    ASSERT_EQ(rec.WaitEvents(6).size(), 6u);
    const int64_t before = w->NextRevision();

    server.Wipe();
    // Written where the watch cannot see it yet, so that it reconnects only after the writes.
    const int port = passed ? FreePort() : server.ClientPort();
    server.Start(port);
    for (int i = 0; passed && i < before; ++i) server.Ctl({"put", "/elsewhere", "x"}, "", port);
    server.Ctl({"put", "/svc/old", "again"}, "", port);
    server.Ctl({"put", "/elsewhere", "x"}, "", port);
    if (passed) {
      server.Stop();
      server.Start();
    }
    auto is_reset = [](const etcd::WatchResponse& r) { return r.reset; };
    ASSERT_TRUE(Eventually([&] { return std::ranges::any_of(rec.Responses(), is_reset); }));
    if (!passed) {
      EXPECT_LT(w->NextRevision(), before);
    }

    cli->Put(Bg(), "/svc/new", "1");
    ASSERT_TRUE(Eventually([&] { return Held(rec.Responses()).count("/svc/new") == 1; }));
    const std::map<std::string, std::string> want{{"/svc/old", "again"}, {"/svc/new", "1"}};
    EXPECT_EQ(Held(rec.Responses()), want);
    for (const auto& r : rec.Responses()) EXPECT_FALSE(r.compacted);
  }
}

bool AnyReset(Recorder& rec) {
  return std::ranges::any_of(rec.Responses(), [](const etcd::WatchResponse& r) { return r.reset; });
}

// Once the server is back on the watch's port: the watch starts over, and what the receiver then
// holds, a write after it included (/svc/d), is what the server holds besides it.
void ExpectStartedOver(etcd::Client& cli, Recorder& rec, std::map<std::string, std::string> want) {
  EXPECT_TRUE(Eventually([&] { return AnyReset(rec); })) << "no fresh read";
  cli.Put(Bg(), "/svc/d", "4");
  want.emplace("/svc/d", "4");
  ASSERT_TRUE(Eventually([&] { return Held(rec.Responses()).count("/svc/d") == 1; }));
  EXPECT_EQ(Held(rec.Responses()), want);
}

// Changes made through another port while the watch cannot see them, then compacted: when the
// server is back on the watch's port, the records at the watch's revision cannot be read to
// compare with. Whether the server kept its data or was wiped and written again (same cluster id,
// history past the watch), the watch starts over from a fresh read, so keys that are gone go and
// new ones come.
TEST(EtcdWatch, StartsOverWhenTheResumeRevisionIsCompacted) {
  struct Case {
    const char* name;
    bool wipe;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"data kept", false, {{"/svc/b", "2"}, {"/svc/c", "3"}, {"/svc/new", "1"}}},
      {"data wiped", true, {{"/svc/new", "1"}}},
  };
  // A case's failed assertion ends that case only.
  auto run = [](const Case& c) {
    EtcdProcess server;
    server.Start();
    const uint64_t cluster = server.ClusterId();
    auto cli = etcd::Client::Connect(Bg(), ConfigFor({server.Endpoint()}));
    Recorder rec;
    auto w = cli->Watch(Bg(), "/svc/", {.prefix = true}, rec.Callback());
    cli->Put(Bg(), "/svc/b", "2");
    cli->Put(Bg(), "/svc/c", "3");
    ASSERT_EQ(rec.WaitEvents(2).size(), 2u);
    const int64_t before = w->NextRevision();

    if (c.wipe) {
      server.Wipe();
    } else {
      server.Stop();
    }
    const int port = FreePort();
    server.Start(port);
    for (int64_t i = 0; c.wipe && i < before; ++i) server.Ctl({"put", "/elsewhere", "x"}, "", port);
    server.Ctl({"put", "/svc/new", "1"}, "", port);
    server.Ctl({"put", "/elsewhere", "x"}, "", port);
    auto direct = etcd::Client::Connect(Bg(), ConfigFor({server.EndpointOn(port)}));
    const int64_t rev = direct->Get(Bg(), "/elsewhere")->mod_revision;
    direct->Close();
    ASSERT_GT(rev, before);
    server.Ctl({"compact", std::to_string(rev)}, "", port);
    ASSERT_EQ(server.ClusterId(port), cluster);
    server.Stop();
    server.Start();

    ExpectStartedOver(*cli, rec, c.want);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A watch that begins before the oldest revision the server keeps (compacted past /svc/a and
// /svc/b, the last write): it is told so, and holds no records to compare with.
struct UnheldWatch {
  int64_t last = 0;
  std::unique_ptr<etcd::Watcher> watcher;
};
UnheldWatch WatchFromACompactedStart(EtcdProcess& server, etcd::Client& cli, Recorder& rec) {
  cli.Put(Bg(), "/svc/a", "1");
  const int64_t last = cli.Put(Bg(), "/svc/b", "2");
  server.Ctl({"compact", std::to_string(last)});
  auto w = cli.Watch(Bg(), "/svc/", {.prefix = true, .start_revision = 1}, rec.Callback());
  auto is_compacted = [](const etcd::WatchResponse& r) { return r.compacted; };
  EXPECT_TRUE(Eventually([&] { return std::ranges::any_of(rec.Responses(), is_compacted); }));
  return {last, std::move(w)};
}

// A watch that holds no records; another cluster, already past the watch's revision, then
// answers on its port. Its other cluster id is what gives it away.
TEST(EtcdWatch, StartsOverOnAnotherCluster) {
  EtcdProcess server;
  server.Start();
  auto cli = etcd::Client::Connect(Bg(), ConfigFor({server.Endpoint()}));
  Recorder rec;
  const auto [last, w] = WatchFromACompactedStart(server, *cli, rec);
  ASSERT_EQ(rec.WaitEvents(1).size(), 1u);

  EtcdProcess other({"--initial-cluster-token=another"});
  other.Start();
  for (int64_t i = 0; i <= last; ++i) other.Ctl({"put", "/elsewhere", "x"});
  other.Ctl({"put", "/svc/new", "1"});
  other.Stop();
  server.Stop();
  other.Start(server.ClientPort());

  ASSERT_TRUE(Eventually([&] { return AnyReset(rec); }));
  const std::map<std::string, std::string> want{{"/svc/new", "1"}};
  EXPECT_EQ(Held(rec.Responses()), want);
}

// As above, but the other server has the same cluster id: the server's data was wiped and written
// again past the watch's revision. A watch that holds nothing to compare with cannot tell that
// history from its own, so it starts over.
TEST(EtcdWatch, StartsOverAfterAWipeWhenItHoldsNoRecords) {
  EtcdProcess server;
  server.Start();
  const uint64_t cluster = server.ClusterId();
  auto cli = etcd::Client::Connect(Bg(), ConfigFor({server.Endpoint()}));
  Recorder rec;
  const auto watch = WatchFromACompactedStart(server, *cli, rec);
  cli->Put(Bg(), "/svc/c", "3");
  ASSERT_EQ(Describe(rec.WaitEvents(2)), (std::vector<std::string>{"put /svc/b=2", "put /svc/c=3"}));
  const int64_t before = watch.watcher->NextRevision();

  server.Wipe();
  const int port = FreePort();
  server.Start(port);
  // Below the revision the watch resumes from, so that no event of it reaches the watch.
  server.Ctl({"put", "/svc/new", "1"}, "", port);
  for (int64_t i = 0; i < before; ++i) server.Ctl({"put", "/elsewhere", "x"}, "", port);
  ASSERT_EQ(server.ClusterId(port), cluster);
  server.Stop();
  server.Start();

  ExpectStartedOver(*cli, rec, {{"/svc/new", "1"}});
}

}  // namespace
}  // namespace etcdtest
