/*
 * Reads a project's flows of one type. It tries the local cache first, then a failure remembered
 * for the same key, then a data-acquisition query.
 */
#include "flow/cache/flow.h"

#include "store/gormdb/gormdb.h"
#include "store/gormdb/query/query.h"

namespace cache::flow {

namespace {
constexpr std::string_view kFailure = "按类型查询流程错误,%s";
}  // namespace

Local<Flows>& LocalCache() {
  static Local<Flows> local;
  return local;
}

Local<std::string>& FailureCache() {
  static Local<std::string> local;
  return local;
}

std::shared_ptr<const Flows> GetByType(const Context& ctx, interfaces::DataAquisitionClient& dac,
                                       const std::string& project, const std::string& flowType) {
  const std::string key = GetKey({project, flowType});
  if (auto hit = LocalCache().Get(key)) return hit;
  // A failure remembered within its lifetime is rethrown with its text, without a new query.
  if (auto failed = FailureCache().Get(key)) detail::Fail(kFailure, *failed);
  gormdb::QueryOption query;
  query.Filter = {{"type", flowType}};
  // Every column of the flow entity is projected with 1, so whole rows come back.
  for (const auto& column : gormdb::GetColumns(kit::entitys::Flow{})) query.Project[column] = 1;
  auto flows = std::make_shared<Flows>();
  try {
    detail::Wrap(detail::kFetch, [&] { dac.Query(ctx, "flow", project, query, flows.get()); });
  } catch (...) {
    const std::string text = detail::CurrentText();
    // Only the caller's own cancellation is not remembered; a deadline that ran out is remembered
    // for kFailureLifetime.
    if (ctx.Err() != kit::contextx::ErrKind::kCanceled)
      FailureCache().Set(key, std::make_shared<const std::string>(text), kFailureLifetime);
    detail::Fail(kFailure, text);
  }
  // Only a successful result, even an empty list, is kept for kLifetime.
  std::shared_ptr<const Flows> kept = std::move(flows);
  LocalCache().Set(key, kept, kLifetime);
  return kept;
}

}  // namespace cache::flow
