// The calls to the operation service against a player on 127.0.0.1: the answers by status and
// content type, each caller's error codes, the signature, escaped path values and the time-out.
#include "driver/bll/operation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/operation/failure.h"
#include "driver/operation/player.h"
#include "kit/httpserver/context.h"
#include "kit/util/rsa/rsa.h"

namespace drvsvc::bll {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testsupport::Failure;
using testsupport::OperationPlayer;

constexpr const char* kJSON = "application/json";

// The cases map status, content type and body to an outcome. 200, 203 and 204 succeed, and a 204
// never decodes its body. A non-JSON type gives an empty list, while 205 counts as an error. An
// error answer with a readable body yields the remote code with its message taken verbatim,
// percent signs included. An undecodable error body yields the decode code. An unreadable success
// body, or an object where a list is expected, yields 130010048.
TEST(OperationService, CatalogueAnswersByStatusAndContentType) {
  struct Case {
    int status;
    const char* content_type;
    const char* body;
    size_t entries;    // on success
    int64_t code;      // 0: success
    const char* text;  // the error's text, when it matters
  };
  const Case cases[] = {
      {200, kJSON, R"([{"driverId":"a"},{"driverId":"b"}])", 2, 0, nullptr},
      {200, "application/json; charset=utf-8", "[]", 0, 0, nullptr},
      {204, "", "", 0, 0, nullptr},
      {204, kJSON, "", 0, 0, nullptr},                    // 204 never decodes
      {203, "text/plain", "not json at all", 0, 0, nullptr},  // another content type: empty
      {200, kJSON, "", 0, 130010048, nullptr},            // an unreadable success answer
      {201, kJSON, R"({"driverId":"a"})", 0, 130010048, nullptr},
      {205, kJSON, R"({"error":{"code":1,"message":"205 is no success"}})", 0, 130010047,
       "205 is no success"},
      {404, kJSON, R"({"error":{"code":1,"message":"x"}})", 0, 130010047, "x"},
      {500, kJSON, R"({"error":{"message":"100% 失败 %s"}})", 0, 130010047, "100% 失败 %s"},
      {500, kJSON, R"({"other":1})", 0, 130010047, ""},  // no error member: empty message
      {500, kJSON, "", 0, 130010046, nullptr},            // an empty body does not decode
      {502, "text/html", "<html>bad gateway</html>", 0, 130010046, nullptr},
  };
  OperationPlayer player;
  OperationService ops(player.Settings());
  // One player and one service serve every case; each Answer replaces the previous reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.content_type << " " << c.body);
    player.Answer(c.status, c.content_type, c.body);
    if (c.code == 0) {
      EXPECT_EQ(ops.QueryDrivers("p").size(), c.entries);
      continue;
    }
    auto err = Failure([&] { ops.QueryDrivers("p"); });
    EXPECT_EQ(err.StatusCode(), 400);
    EXPECT_EQ(err.Code(), c.code);
    // A decoded remote message becomes both Message and Error. Otherwise the error is a wrapper
    // whose text comes from its cause.
    if (c.text != nullptr) {
      EXPECT_EQ(err.Message(), c.text);
      EXPECT_EQ(err.Error(), c.text);
    } else {
      // Wrapped: no message of its own, the cause's text.
      EXPECT_EQ(err.Message(), "");
      EXPECT_NE(err.Cause(), nullptr);
      EXPECT_FALSE(err.Error().empty());
    }
  }
}

// Each caller's table: signing, transport, decoding of the error answer, remote failure.
TEST(OperationService, EachCallerHasItsOwnCodes) {
  struct Caller {
    const char* name;
    std::function<void(const OperationService&)> call;
    // Each number is the code expected at that stage.
    int64_t sign, transport /* 0: the plain cause */, decode, remote;
  };
  // The three install-side callers share one code set. Container states and driver removal have
  // their own codes and let a transport failure escape unwrapped as OperationTransportError.
  const Caller callers[] = {
      {"catalogue", [](const OperationService& s) { s.QueryDrivers("p"); },
       130010045, 130010048, 130010046, 130010047},
      {"install state", [](const OperationService& s) { s.GetInstallInfo("i"); },
       130010045, 130010048, 130010046, 130010047},
      {"install", [](const OperationService& s) { s.InstallDriver({"d", "p", "u", "i"}); },
       130010045, 130010048, 130010046, 130010047},
      {"container states", [](const OperationService& s) { s.QueryServices(); },
       130030021, 0, 130030022, 130030023},
      {"driver removal", [](const OperationService& s) { s.DeleteDriver("p", "i", "modbus"); },
       130030024, 0, 130030025, 130030026},
  };
  OperationPlayer player;
  for (const auto& c : callers) {
    SCOPED_TRACE(c.name);
    size_t before = player.Requests().size();

    // No key, or a key that is not PKCS#1 RSA: nothing is sent.
    for (std::string key : {std::string(), std::string("not a pem block"),
                            testsupport::ReadTestdata("pub.pem")}) {
      auto settings = player.Settings();
      settings.PrivateKey = key;
      auto err = Failure([&] { c.call(OperationService(settings)); });
      EXPECT_EQ(err.Code(), c.sign);
      EXPECT_EQ(err.StatusCode(), 400);
      EXPECT_NE(err.Cause(), nullptr);
    }
    EXPECT_EQ(player.Requests().size(), before);

    // No answer: a closed port. The text names the address but never the signature.
    auto closed = player.Settings();
    // Port 1 on loopback is expected to refuse, giving a transport failure without any answer.
    closed.Host = "127.0.0.1:1";
    std::string text;
    if (c.transport != 0) {
      auto err = Failure([&] { c.call(OperationService(closed)); });
      EXPECT_EQ(err.Code(), c.transport);
      EXPECT_EQ(err.Message(), "");
      text = err.Error();
    } else {
      try {
        c.call(OperationService(closed));
        ADD_FAILURE() << "the call did not fail";
      } catch (const kit::errors::ResponseError& e) {
        ADD_FAILURE() << "wrapped: " << e.Code();
      } catch (const OperationTransportError& e) {
        text = e.what();
      }
    }
    // The text must show the base URL but leak neither the signature nor the signed plain text.
    EXPECT_THAT(text, HasSubstr("http://127.0.0.1:1/api/backend/"));
    EXPECT_THAT(text, Not(HasSubstr("signature")));
    EXPECT_THAT(text, Not(HasSubstr(std::string(kOperationPlainText))));

    OperationService ops(player.Settings());
    // A 500 with an empty non-JSON body cannot be decoded as an error answer.
    player.Answer(500, "text/plain", "");
    EXPECT_EQ(Failure([&] { c.call(ops); }).Code(), c.decode);

    // A decodable error keeps its message raw, so the %d is not treated as a format.
    player.Answer(400, kJSON, R"({"error":{"code":7,"message":"refused: %d"}})");
    auto remote = Failure([&] { c.call(ops); });
    EXPECT_EQ(remote.Code(), c.remote);
    EXPECT_EQ(remote.Message(), "refused: %d");
  }
}

// The query keys must come in the order plainText, projectId, signature. A projectId with space,
// slash, ampersand and equals must survive the round trip.
TEST(OperationService, SignatureAndQueryValues) {
  OperationPlayer player;
  player.Answer(200, kJSON, "[]");
  auto settings = player.Settings();
  OperationService(settings).QueryDrivers("proj 1/&=");
  auto reqs = player.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/api/backend/driver");
  ASSERT_EQ(r.query.size(), 3u);
  EXPECT_EQ(r.query[0].first, "plainText");
  EXPECT_EQ(r.query[1].first, "projectId");
  EXPECT_EQ(r.query[2].first, "signature");
  EXPECT_EQ(r.Query("plainText"), kOperationPlainText);
  EXPECT_EQ(r.Query("projectId"), "proj 1/&=");

  // The raw bytes, only percent-encoded; the public half of the key checks them.
  std::string sig = r.Query("signature");
  // 128 bytes is the length of a signature from a 1024-bit RSA key. Every target byte must be
  // printable ASCII without spaces, so the raw bytes travel only percent-encoded.
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_EQ(sig, kit::rsa::SignatureRSA(kOperationPlainText, settings.PrivateKey));
  EXPECT_TRUE(testsupport::VerifyWithPublicKey(std::string(kOperationPlainText), sig));
  EXPECT_FALSE(testsupport::VerifyWithPublicKey("another text", sig));
  for (char ch : r.target) EXPECT_TRUE(ch > ' ' && ch < 0x7f) << r.target;

  // Every call signs the same way.
  player.Answer(200, kJSON, "{}");
  // The same plain text and key must give the same signature; QueryServices sends no projectId, so
  // only two keys remain.
  OperationService(settings).QueryServices();
  reqs = player.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/backend/service");
  EXPECT_EQ(reqs[1].Query("signature"), sig);
  EXPECT_EQ(reqs[1].query.size(), 2u);
}

// Each id is escaped into a single path segment, including slash, question mark, hash, space,
// percent and UTF-8 bytes. Dots are escaped only when the whole value is . or .., and decoding the
// path gives back the exact id.
TEST(OperationService, PathValuesStayOneSegment) {
  OperationPlayer player;
  player.Answer(200, kJSON, "{}");
  OperationService ops(player.Settings());
  struct Case {
    const char* id;
    const char* path;
  };
  const Case cases[] = {
      {"abc-1", "/api/backend/installInfo/abc-1"},
      {"../driver/install?x=1#y", "/api/backend/installInfo/..%2Fdriver%2Finstall%3Fx%3D1%23y"},
      {"..", "/api/backend/installInfo/%2E%2E"},
      {".", "/api/backend/installInfo/%2E"},
      {"a b%2F", "/api/backend/installInfo/a%20b%252F"},
      {"驱动", "/api/backend/installInfo/%E9%A9%B1%E5%8A%A8"},
      {"", "/api/backend/installInfo/"},  // sent as it comes
  };
  for (const auto& c : cases) {
    ops.GetInstallInfo(c.id);
    auto r = player.Requests().back();
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(kit::httpserver::PercentDecode(r.path, false),
              std::string("/api/backend/installInfo/") + c.id);
  }

  // Project, instance and type are escaped one by one and joined with hyphens; the dots in p/..
  // stay because they are not a whole segment.
  ops.DeleteDriver("p/..", "i?x=1", "t#");
  auto r = player.Requests().back();
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.path, "/api/backend/driver/p%2F..-i%3Fx%3D1-t%23");
}

// Removal succeeds even on a non-JSON 200 body because it reads no answer. Install posts its four
// fields as JSON in a fixed key order.
TEST(OperationService, RemovalReadsNoAnswerAndInstallSendsItsBody) {
  OperationPlayer player;
  OperationService ops(player.Settings());
  player.Answer(200, kJSON, "this is not json");
  ops.DeleteDriver("proj", "inst", "modbus");
  EXPECT_EQ(player.Requests().back().path, "/api/backend/driver/proj-inst-modbus");

  player.Answer(201, kJSON, R"({"id":"job-1"})");
  EXPECT_EQ(ops.InstallDriver({"modbus", "proj", "http://x/pkg.tgz", "inst"}).id, "job-1");
  auto r = player.Requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/backend/driver/install");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            R"({"id":"modbus","projectId":"proj","url":"http://x/pkg.tgz","instanceId":"inst"})");
}

TEST(OperationService, ContainerStates) {
  OperationPlayer player;
  player.Answer(200, kJSON,
                R"({"runEnv":"docker","services":[{"name":"p-i-modbus","state":"running","version":"v1"}]})");
  ServiceInfo info = OperationService(player.Settings()).QueryServices();
  EXPECT_EQ(info.runEnv, "docker");
  ASSERT_EQ(info.services.size(), 1u);
  EXPECT_EQ(info.services[0].name, "p-i-modbus");
  EXPECT_EQ(info.services[0].state, "running");
  EXPECT_EQ(info.services[0].version, "v1");

  // docker and k3s name the container project-instance-type and windows uses instance-type; an
  // empty environment falls back to the last argument.
  EXPECT_EQ(ContainerName("docker", "p", "i", "modbus", "n"), "p-i-modbus");
  EXPECT_EQ(ContainerName("k3s", "p", "i", "modbus", "n"), "p-i-modbus");
  EXPECT_EQ(ContainerName("windows", "p", "i", "modbus", "n"), "i-modbus");
  EXPECT_EQ(ContainerName("", "p", "i", "modbus", "n"), "n");
}

TEST(OperationService, TimeOutIsATransportFailure) {
  OperationPlayer player;
  // The five-second delay outlasts the 200ms time-out, so the call fails on transport despite the
  // 200 status; the error text starts with the method and the quoted URL.
  player.Answer(200, kJSON, "[]", 5s);  // an answer that would be a success, too late
  OperationService ops(player.Settings(), 200ms);
  auto err = Failure([&] { ops.QueryDrivers("p"); });
  EXPECT_EQ(err.Code(), 130010048);
  EXPECT_THAT(err.Error(), HasSubstr("GET \"http://127.0.0.1:"));
}

TEST(OperationService, DefaultAddress) {
  // An empty config falls back to http and host operation:10088; given scheme and host are joined
  // as they are.
  EXPECT_EQ(OperationService(config::Operation{}).BaseURL(), "http://operation:10088");
  EXPECT_EQ(OperationService(config::Operation{"https", "ops:1", ""}).BaseURL(), "https://ops:1");
}

}  // namespace
}  // namespace drvsvc::bll
