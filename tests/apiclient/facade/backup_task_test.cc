// Backup and task-manager operations: the unary calls, the export and import texts, the logged
// backup read, and backup files streamed up and down in chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "apiclient/call.h"
#include "facade.h"

namespace {

using namespace apitest;
using apiclient::Client;
using apiclient::ReadResult;
using nlohmann::json;

using FacadeBackup = FacadeTest;

// A reader over text that hands out at most the given sizes, one per read (the rest in full
// reads), and reports the end of its input on the read after the last byte, or together with the
// last bytes when endWithBytes.
struct TextReader {
  // sizes caps the read sizes in order. endWithBytes makes the read that reaches the end return
  // its bytes and the end marker together.
  explicit TextReader(std::string t, std::vector<size_t> s = {}, bool end = false)
      : text(std::move(t)), sizes(std::move(s)), endWithBytes(end) {}

  std::string text;
  std::vector<size_t> sizes;
  bool endWithBytes = false;
  // at is the offset of the next byte to hand out. reads counts every call, including one that
  // only reports the end.
  size_t at = 0;
  int reads = 0;

  // The cap is sizes[reads] while entries remain, otherwise the whole buffer, and the read copies
  // min(cap, remaining) bytes. With 3000 bytes and sizes {1024, 1024, 952}, three reads return
  // 1024, 1024 and 952, and a fourth would return 0 with kEndOfInput.
  ReadResult operator()(std::span<char> buf) {
    size_t want = buf.size();
    if (static_cast<size_t>(reads) < sizes.size()) want = std::min(want, sizes[reads]);
    ++reads;
    ReadResult r;
    r.n = std::min(want, text.size() - at);
    std::memcpy(buf.data(), text.data() + at, r.n);
    at += r.n;
    // The end is reported on an empty read at the end. With endWithBytes it is reported on
    // whichever read takes the last byte, so "abcd" yields 4 bytes and kEndOfInput in one read.
    if ((r.n == 0 || endWithBytes) && at == text.size()) r.err = apiclient::kEndOfInput;
    return r;
  }
};


TEST_F(FacadeBackup, EveryOperationSendsItsRequestToItsMethod) {
  const json query = {{"limit", 1}};
  const json data = {{"name", "b"}};
  // CommonChecks builds one request check per shape from the query and data texts: query, id,
  // update and create.
  const RequestChecks checks = CommonChecks(R"({"limit":1})", R"({"name":"b"})");
  const auto &isQuery = checks.query, &isId = checks.id, &isUpdate = checks.update, &isCreate = checks.create;
  const std::string P = "p1";
  // Each case gives the gRPC method expected, the facade call that makes it, the check its request
  // must pass, and kInfo. RunOperations runs them all against the fixture.
  std::vector<OpCase> cases = {
      {"/core.BackupService/Query", [&] { c.QueryBackup(Bg(), P, query, &out); }, isQuery, kInfo},
      {"/core.BackupService/Get", [&] { (void)c.GetBackup(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/core.BackupService/Delete", [&] { c.DeleteBackup(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/core.BackupService/Update", [&] { c.UpdateBackup(Bg(), P, "id-7", data, &out); }, isUpdate, kInfo},
      // Export and import decode nothing: their text is the answer's result as it came.
      {"/core.BackupService/Export", [&] { out = json::parse(c.ExportBackup(Bg(), P, query)); }, isQuery, kInfo},
      {"/core.BackupService/Import", [&] { out = json::parse(c.ImportBackup(Bg(), P, query)); }, isQuery, kInfo},
      {"/core.TaskManagerService/Query", [&] { c.QueryTaskManager(Bg(), P, query, &out); }, isQuery, kInfo},
      {"/core.TaskManagerService/Get", [&] { (void)c.GetTaskManager(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/core.TaskManagerService/Delete", [&] { c.DeleteTaskManager(Bg(), P, "id-7", &out); }, isId, kInfo},
      {"/core.TaskManagerService/Update", [&] { c.UpdateTaskManager(Bg(), P, "id-7", data, &out); }, isUpdate,
       kInfo},
      {"/core.TaskManagerService/Replace", [&] { c.ReplaceTaskManager(Bg(), P, "id-7", data, &out); }, isUpdate,
       kInfo},
      {"/core.TaskManagerService/Create", [&] { c.CreateTaskManager(Bg(), P, data, &out); }, isCreate, kInfo},
  };
  RunOperations(p, out, cases);
}

// With an empty project the request goes out under project default, and a null query is sent as
// the text null. The result text comes back unchanged, even when empty.
TEST_F(FacadeBackup, ExportAndImportAnswerWithText) {
  p.rec.SetAnswer(Succeed("abc"));
  EXPECT_EQ(c.ExportBackup(Bg(), "", nullptr), "abc");
  EXPECT_EQ(p.rec.Last().metadata["x-request-project"], "default");
  EXPECT_EQ(p.rec.Last().Request<::api::QueryRequest>().query(), "null");
  p.rec.SetAnswer(Succeed(""));
  EXPECT_EQ(c.ImportBackup(Bg(), "p", json{{"id", "b1"}}), "");
}

// GetBackup returns the raw result either way. Only when it has a destination to decode into does
// it log the result line.
TEST_F(FacadeBackup, ABackupReadIsLoggedOnlyWhenItIsDecoded) {
  p.rec.SetAnswer(Succeed(R"({"id":"b1"})"));
  {
    LogCapture log;
    EXPECT_EQ(c.GetBackup(Bg(), "p", "b1", nullptr), R"({"id":"b1"})");
    EXPECT_EQ(log.Text().find("res.GetResult()"), std::string::npos) << log.Text();
  }
  LogCapture log;
  EXPECT_EQ(c.GetBackup(Bg(), "p", "b1", &out), R"({"id":"b1"})");
  EXPECT_EQ(out, json({{"id", "b1"}}));
  // The log line quotes the text with its quotation marks escaped.
  EXPECT_NE(log.Text().find(R"(res.GetResult():{\"id\":\"b1\"})"), std::string::npos) << log.Text();
}

TEST_F(FacadeBackup, AnUploadSendsExactlyTheChunksItRead) {
  // The reads yield 1024, 1024 and 952 bytes, and each read becomes one chunk. Reading stops once
  // the declared 3000 bytes are in, so there are exactly three reads.
  TextReader r{std::string(3000, 'x'), {1024, 1024, 952}};
  // Distinct first and last bytes let the concatenation check catch chunks out of order or
  // shifted.
  r.text[0] = 'a';
  r.text[2999] = 'z';
  LogCapture log;
  c.UploadBackup(Bg(), "p1", "pw-secret", 3000, std::ref(r));
  EXPECT_EQ(r.reads, 3) << "no read after the total was reached";
  auto ups = p.backup.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_FALSE(ups[0].cancelled);
  ASSERT_EQ(ups[0].chunks.size(), 3u);
  EXPECT_EQ(ups[0].chunks[0].size(), 1024u);
  EXPECT_EQ(ups[0].chunks[1].size(), 1024u);
  EXPECT_EQ(ups[0].chunks[2].size(), 952u);
  EXPECT_EQ(ups[0].chunks[0] + ups[0].chunks[1] + ups[0].chunks[2], r.text);
  EXPECT_EQ(ups[0].metadata["x-request-project"], "p1");
  EXPECT_EQ(ups[0].metadata["password"], "pw-secret");
  EXPECT_EQ(ups[0].metadata["authorization"].rfind("project-", 0), 0u) << "the service's own token";
  EXPECT_EQ(log.Text().find("pw-secret"), std::string::npos) << "the password is never logged";

  // An empty password still goes out; an empty project is "default".
  TextReader small{"abc"};
  c.UploadBackup(Bg(), "", "", 3, std::ref(small));
  ups = p.backup.Uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[1].chunks, std::vector<std::string>{"abc"});
  ASSERT_EQ(ups[1].metadata.count("password"), 1u);
  EXPECT_EQ(ups[1].metadata["password"], "");
  EXPECT_EQ(ups[1].metadata["x-request-project"], "default");
}

TEST_F(FacadeBackup, AnUploadThatCannotReadItsTotalIsGivenUp) {
  struct Case {
    const char* name;
    TextReader reader;
    int64_t size;
    std::vector<std::string> sent;
  };
  // Every case ends with the same read error. In the first, 1500 of the declared 2000 bytes exist,
  // so chunks of 1024 and 476 may be sent before the end shows. In the second, size 0 still reads
  // and meets the end marker. In the third, bytes arriving with the marker are not sent at all.
  std::vector<Case> cases = {
      {"size beyond the input", TextReader{std::string(1500, 'y')}, 2000,
       {std::string(1024, 'y'), std::string(476, 'y')}},
      {"size 0 of an empty input", TextReader{""}, 0, {}},
      {"bytes together with the end", TextReader{"abcd", {}, true}, 4, {}},
  };
  // seen counts the uploads so far, so each case checks only the upload it added.
  size_t seen = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(PlainFailure([&] { c.UploadBackup(Bg(), "p", "pw", k.size, std::ref(k.reader)); }),
              "读取备份文件错误:EOF");
    // The service sees a call given up, not ended, with no more than the chunks sent before the
    // failure (a cancelled call may drop those still on their way).
    ASSERT_TRUE(Eventually([&] { return p.backup.Uploads().size() == seen + 1; }));
    auto up = p.backup.Uploads()[seen++];
    EXPECT_TRUE(up.cancelled);
    ASSERT_LE(up.chunks.size(), k.sent.size());
    for (size_t i = 0; i < up.chunks.size(); ++i) EXPECT_EQ(up.chunks[i], k.sent[i]);
  }
}

// A non-OK status ending the upload is thrown with a fixed prefix followed by the gRPC status
// text.
TEST_F(FacadeBackup, AnUploadTheServiceFailedIsNoSuccess) {
  p.backup.SetUploadStatus(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "disk full"));
  TextReader r{"abc"};
  auto e = Failure([&] { c.UploadBackup(Bg(), "p", "pw", 3, std::ref(r)); });
  ExpectPlain(e, "请求错误, rpc error: code = ResourceExhausted desc = disk full");
}

TEST(FacadeBackupStreams, AnUploadWhoseChunkCannotBeSentFails) {
  // No service token can be had for an unknown key type, so the stream fails at its first chunk.
  FacadePlatform p(KeyPair("nobody"));
  TextReader r{"abc"};
  std::string text = PlainFailure([&] { p.client().UploadBackup(Bg(), "p", "pw", 3, std::ref(r)); });
  EXPECT_EQ(text.rfind("grpc发送备份文件错误:rpc error: code = Unauthenticated", 0), 0u) << text;
  // The stream fails before any chunk is delivered, so the service records no upload.
  EXPECT_TRUE(p.backup.Uploads().empty());
}

// Chunks are handed to the writer in the order streamed, and the writer returns how many bytes it
// took. The id goes out both in the request and as metadata. Each chunk logs its received and
// written lengths, 3 and then 5 here.
TEST_F(FacadeBackup, ADownloadWritesTheChunksInOrder) {
  p.backup.SetDownload({"abc", "defgh"});
  std::string got;
  LogCapture log;
  c.DownloadBackup(Bg(), "p1", "b1", "pw-secret", [&](std::string_view chunk) {
    got += chunk;
    return chunk.size();
  });
  EXPECT_EQ(got, "abcdefgh");
  auto seen = p.rec.Last();
  EXPECT_EQ(seen.method, "/core.BackupService/Download");
  EXPECT_EQ(seen.Request<::api::GetOrDeleteRequest>().id(), "b1");
  EXPECT_EQ(seen.metadata["x-request-project"], "p1");
  EXPECT_EQ(seen.metadata["password"], "pw-secret");
  EXPECT_EQ(seen.metadata["id"], "b1");
  const std::string text = log.Text();
  for (const char* entry : {"数据长度:3", "写入数据长度:3", "数据长度:5", "写入数据长度:5"})
    EXPECT_NE(text.find(entry), std::string::npos) << entry << " in " << text;
  EXPECT_EQ(text.find("pw-secret"), std::string::npos) << "the password is never logged";
}

TEST_F(FacadeBackup, DownloadFailures) {
  // A writer that fails on the second chunk: the first stays written.
  p.backup.SetDownload({"abc", "def", "ghi"});
  std::string got;
  // The writer's exception becomes an error with a fixed prefix and the exception text. No chunk
  // after it is written.
  auto e = Failure([&] {
    c.DownloadBackup(Bg(), "p", "b1", "pw", [&](std::string_view chunk) -> size_t {
      if (!got.empty()) throw std::runtime_error("disk full");
      got += chunk;
      return chunk.size();
    });
  });
  ExpectPlain(e, " w.Write错误, disk full");
  EXPECT_EQ(got, "abc");

  // The service's end of the stream with a failure, after one chunk.
  p.backup.SetDownload({"abc"}, grpc::Status(grpc::StatusCode::NOT_FOUND, "no such backup"));
  got.clear();
  // The chunk received before the failing status is still written, so got holds abc.
  e = Failure([&] {
    c.DownloadBackup(Bg(), "p", "b2", "", [&](std::string_view chunk) {
      got += chunk;
      return chunk.size();
    });
  });
  ExpectPlain(e, "stream.Recv错误, rpc error: code = NotFound desc = no such backup");
  EXPECT_EQ(got, "abc");

  // An empty stream is an empty file.
  p.backup.SetDownload({});
  // With no chunks the writer is never called, and the download succeeds.
  c.DownloadBackup(Bg(), "p", "b3", "", [&](std::string_view) -> size_t {
    ADD_FAILURE() << "nothing to write";
    return 0;
  });
}

TEST_F(FacadeBackup, Checks) {
  // Each entry pairs the expected message with a call that must fail with it: empty ids, null
  // data, or NaN that cannot be marshalled. The UpdateBackup call with both an empty id and null
  // data shows the id is checked first.
  ExpectChecks(p, {
                      {"id为空", [&] { (void)c.GetBackup(Bg(), "p", "", &out); }},
                      {"id为空", [&] { c.DeleteBackup(Bg(), "p", "", &out); }},
                      {"id为空", [&] { c.UpdateBackup(Bg(), "p", "", nullptr, &out); }},
                      {"更新数据为空", [&] { c.UpdateBackup(Bg(), "p", "b", nullptr, &out); }},
                      {"marshal 更新数据为空", [&] { c.UpdateBackup(Bg(), "p", "b", kNaN, &out); }},
                      {"序列化查询参数为空, json: unsupported value: NaN",
                       [&] { (void)c.ExportBackup(Bg(), "p", kNaN); }},
                      {"id为空", [&] { c.UpdateTaskManager(Bg(), "p", "", nullptr, &out); }},
                      {"更新数据为空", [&] { c.ReplaceTaskManager(Bg(), "p", "t", nullptr, &out); }},
                      {"marshal 更新数据为空", [&] { c.ReplaceTaskManager(Bg(), "p", "t", kNaN, &out); }},
                      {"插入数据为空", [&] { c.CreateTaskManager(Bg(), "p", nullptr, &out); }},
                      {"marshal 插入数据为空", [&] { c.CreateTaskManager(Bg(), "p", kNaN, &out); }},
                      {"id为空", [&] { (void)c.GetTaskManager(Bg(), "p", "", &out); }},
                  });
  EXPECT_TRUE(p.backup.Uploads().empty());
}

// With etcd closed, getting the stub fails first, with a fixed prefix and the dial error. The
// upload never reads its input, so r.reads stays 0.
TEST(FacadeBackupStubs, StubFailuresComeFirst) {
  auto f = FacadeWithClosedEtcd();
  auto& c = *f.client;
  json out;
  TextReader r{"abc"};
  auto stubFailure = [](const std::function<void()>& run) {
    auto e = Failure(run);
    EXPECT_EQ(e.Message().rfind("获取客户端错误,grpc.Dial error: ", 0), 0u) << e.Message();
  };
  stubFailure([&] { c.UploadBackup(Bg(), "p", "pw", 3, std::ref(r)); });
  stubFailure([&] { c.DownloadBackup(Bg(), "p", "b", "pw", [](std::string_view s) { return s.size(); }); });
  stubFailure([&] { c.QueryTaskManager(Bg(), "p", nullptr, &out); });
  EXPECT_EQ(r.reads, 0);
  f.cleanup();
}

TEST(FacadeBackupStreams, AStreamWithNoServiceToReachIsBoundedByTheTimeout) {
  // No core instance registers: opening the stream waits for one only as long as the timeout.
  auto cfg = KeyPair("project", 1);
  // The config path and the isolated prefix are fresh unique names with nothing registered, so no
  // core instance can be found.
  cfg.EtcdConfig = "/" + UniqueName("none") + "/c.json";
  auto f = apiclient::NewClient(Etcd(), cfg, IsolatedOptions("/" + UniqueName("empty")));
  auto started = std::chrono::steady_clock::now();
  auto e = Failure([&] {
    f.client->DownloadBackup(Bg(), "p", "b", "pw", [](std::string_view s) { return s.size(); });
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // the 1 s timeout, not for ever
  // The message carries the request error prefix, not the stub prefix, so the stub was obtained
  // and opening the stream is what failed.
  EXPECT_EQ(e.Message().rfind("请求错误, ", 0), 0u) << e.Message();
  f.cleanup();
}

}  // namespace
