// The flow package's error values, compared by identity (kit::errors::Is), also as the cause of
// a WrapError.
#pragma once

#include <exception>
#include <string>

#include "kit/errors/stack.h"

namespace flowx {

extern const std::exception_ptr ErrDriverCommandNotFlow;     // "指令无触发流程"
extern const std::exception_ptr ErrComputedNotRun;           // "处于触发间隔内不进行触发"
extern const std::exception_ptr ErrDriverEventNotFlow;       // "事件无触发流程"
extern const std::exception_ptr ErrExtModifyNotID;           // "数据中无id"
extern const std::exception_ptr ErrExtModifyNotRecord;       // "未找到匹配记录"
extern const std::exception_ptr ErrExtModifyNotUpdateField;  // "无更新记录字段"
extern const std::exception_ptr ErrExtModifyDeleteTrigger;   // "删除记录包含_deleteTrigger"
extern const std::exception_ptr ErrExtModifyNotRun;          // "未匹配不执行"
extern const std::exception_ptr ErrWarningNotAction;         // "未对应当前action信息"
extern const std::exception_ptr ErrWarningNotLevel;          // "未对应当前level信息"
extern const std::exception_ptr ErrWarningNotWarnType;       // "未对应当前warnType信息"
extern const std::exception_ptr ErrWarningNotDepartment;     // "未对应当前department信息"
extern const std::exception_ptr ErrWarningNotRule;           // "未对应当前rule信息"
extern const std::exception_ptr ErrWarningNotRuleType;       // "未对应当前ruleType信息"
extern const std::exception_ptr ErrWarningNotEqual;          // "类型未对应当前信息"
extern const std::exception_ptr ErrWarningTypeZH;            // "报警类型转换为中文失败"
extern const std::exception_ptr ErrWarningNotHandle;         // "报警无流程处理"

// A plain error whose text already holds its cause's text, keeping the cause for Is().
class WrapError : public kit::errors::PlainError, public kit::errors::Wrapper {
 public:
  WrapError(std::string text, std::exception_ptr cause) : PlainError(std::move(text)), cause_(std::move(cause)) {}
  std::exception_ptr Unwrap() const noexcept override { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Throws WrapError: text (which already carries the cause's text) and the cause.
[[noreturn]] void ThrowWrapped(std::exception_ptr cause, const std::string& text);

}  // namespace flowx
