/*
 * Tests how contexts carry gRPC metadata and how GetMetaData reads it. GetGrpcContext and
 * GetGrpcInContext give the child exactly the given map, with keys lowercased, replacing what the
 * parent had and leaving the parent unchanged. GetMetaData takes the token and project from the
 * incoming metadata and fails with a plain ErrNoMetadata when there is none.
 */
#include <gtest/gtest.h>

#include "apiclient/apicontext/apicontext.h"
#include "apiclient/metadata/metadata.h"
#include "kit/json/codec.h"

namespace {

using apiclient::apicontext::GetGrpcContext;
using apiclient::apicontext::GetGrpcInContext;
using apiclient::metadata::GetMetaData;
using kit::contextx::Context;
using kit::contextx::Metadata;

TEST(GrpcContext, OutgoingMetadataIsExactlyTheMap) {
  Context parent = kit::contextx::WithOutgoingMetadata(Context(), {{"a", "1"}});
  // The parent's "a" is not inherited, and "X-Request-Project" arrives lowercased.
  Context child = GetGrpcContext(parent, {{"X-Request-Project", "p"}});
  EXPECT_EQ(kit::contextx::OutgoingMetadata(child), (Metadata{{"x-request-project", "p"}}));
  EXPECT_EQ(kit::contextx::OutgoingMetadata(parent), (Metadata{{"a", "1"}}));
}

TEST(GrpcInContext, IncomingMetadataIsExactlyTheMap) {
  Context parent = GetGrpcInContext(Context(), {{"x-request-project", "p"}, {"other", "o"}});
  // The child replaces the parent's map, so its ProjectId is empty while the parent's stays "p".
  Context child = GetGrpcInContext(parent, {{"Authorization", "t"}});
  EXPECT_EQ(apiclient::apicontext::FromIncomingContext(child), (Metadata{{"authorization", "t"}}));
  const auto md = GetMetaData(child);
  EXPECT_EQ(md.Token, "t");
  EXPECT_EQ(md.ProjectId, "");
  EXPECT_EQ(GetMetaData(parent).ProjectId, "p");
}

TEST(GetMetaData, ValuesAsSentAndFailureWithoutIncomingMetadata) {
  // The token is taken as sent, including its "Bearer " prefix.
  EXPECT_EQ(GetMetaData(GetGrpcInContext(Context(), {{"authorization", "Bearer abc"}})).Token, "Bearer abc");
  // Present but empty: no failure.
  const auto empty = GetMetaData(GetGrpcInContext(Context(), {}));
  EXPECT_EQ(empty.Token, "");
  EXPECT_EQ(empty.ProjectId, "");
  try {
    GetMetaData(Context());
    ADD_FAILURE() << "no failure";
  } catch (const kit::errors::ResponseError& e) {
    EXPECT_EQ(e.Message(), "无法获取元数据");
    EXPECT_EQ(e.Code(), 0);
    EXPECT_EQ(e.StatusCode(), 0);
    EXPECT_FALSE(e.Cause());
    EXPECT_TRUE(e.SameRecord(apiclient::metadata::ErrNoMetadata()));
  }
  // The JSON form writes projectId before token.
  EXPECT_EQ(kit::json::Marshal(apiclient::metadata::MetaData{"p", "t"}), R"({"projectId":"p","token":"t"})");
}

}  // namespace
