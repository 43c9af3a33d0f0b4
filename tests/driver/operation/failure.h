// The ResponseError a call throws, for tables of failure cases.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <utility>

#include "kit/errors/errors.h"

namespace drvsvc::testsupport {

template <class F>
kit::errors::ResponseError Failure(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const kit::errors::ResponseError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a ResponseError: " << e.what();
    return {};
  }
  ADD_FAILURE() << "the call did not fail";
  return {};
}

}  // namespace drvsvc::testsupport
