/*
 * Defines the package's error values as single shared exception pointers, so identity comparison
 * through kit::errors::Is works across the package. ThrowWrapped throws a WrapError that carries a
 * cause.
 */
#include "flow/flow/errors.h"

namespace flowx {
namespace {
// Each call makes a distinct exception object. The values below are made once and reused, which is
// what lets comparison by identity work.
std::exception_ptr Plain(const char* text) { return std::make_exception_ptr(kit::errors::PlainError(text)); }
}  // namespace

// One translation unit, so they are made in this order.
const std::exception_ptr ErrDriverCommandNotFlow = Plain("指令无触发流程");
const std::exception_ptr ErrComputedNotRun = Plain("处于触发间隔内不进行触发");
const std::exception_ptr ErrDriverEventNotFlow = Plain("事件无触发流程");
const std::exception_ptr ErrExtModifyNotID = Plain("数据中无id");
const std::exception_ptr ErrExtModifyNotRecord = Plain("未找到匹配记录");
const std::exception_ptr ErrExtModifyNotUpdateField = Plain("无更新记录字段");
const std::exception_ptr ErrExtModifyDeleteTrigger = Plain("删除记录包含_deleteTrigger");
const std::exception_ptr ErrExtModifyNotRun = Plain("未匹配不执行");
const std::exception_ptr ErrWarningNotAction = Plain("未对应当前action信息");
const std::exception_ptr ErrWarningNotLevel = Plain("未对应当前level信息");
const std::exception_ptr ErrWarningNotWarnType = Plain("未对应当前warnType信息");
const std::exception_ptr ErrWarningNotDepartment = Plain("未对应当前department信息");
const std::exception_ptr ErrWarningNotRule = Plain("未对应当前rule信息");
const std::exception_ptr ErrWarningNotRuleType = Plain("未对应当前ruleType信息");
const std::exception_ptr ErrWarningNotEqual = Plain("类型未对应当前信息");
const std::exception_ptr ErrWarningTypeZH = Plain("报警类型转换为中文失败");
const std::exception_ptr ErrWarningNotHandle = Plain("报警无流程处理");

// The cause is kept only for unwrapping, so text must already contain the cause's message, as the
// callers' Sprintf calls do.
void ThrowWrapped(std::exception_ptr cause, const std::string& text) { throw WrapError(text, std::move(cause)); }

}  // namespace flowx
