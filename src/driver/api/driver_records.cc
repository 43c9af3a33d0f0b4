/*
 * Implements the six record handlers once over the four record kinds, and instantiates them for
 * each kind at the end. Each handler runs inside Serve, so anything thrown while parsing, checking
 * or calling the business object becomes an error answer and stops the handler. The kind's
 * compile-time flags decide two things: whether a creation passes the token's user, and whether
 * update and replace decode the body before reading the project and the id. Update and Replace
 * share Modify, which is handed the business object's member function to call.
 */
#include "driver/api/driver_records.h"

#include <stdexcept>
#include <string>

#include "driver/api/driver_api_request.h"
#include "kit/errors/errors.h"
#include "kit/ginx/ginx.h"
#include "store/gormdb/query/query.h"

namespace drvsvc::api {

namespace ginx = kit::ginx;
namespace errors = kit::errors;

namespace {

// The URL query value that holds a list's QueryOption.
constexpr const char* kQueryParam = "query";

// An empty body id is accepted, so a form may leave out its id; only a different non-empty id is
// refused. Example: path "a" with body "b" throws a 400 on field "id"; path "a" with body ""
// passes.
void CheckSameID(const std::string& pathID, const std::string& bodyID) {
  if (!bodyID.empty() && bodyID != pathID) {
    throw errors::NewResponseWithField(400, "id", errors::ErrBadRequest.Code(), nlohmann::json::object(),
                                       "请求体中的id[%s]与路径中的id[%s]不一致", bodyID, pathID);
  }
}

}  // namespace

template <class Kind>
Records<Kind>::Records(std::shared_ptr<const Bll> bll, std::shared_ptr<kit::auth::Auther> auth)
    : bll_(std::move(bll)), auth_(std::move(auth)) {
  if (!bll_) throw std::invalid_argument("record handlers: no business object");
  if (Kind::kCreateByUser && !auth_) throw std::invalid_argument("record handlers: no token service");
}

template <class Kind>
void Records<Kind>::Query(Context& c) const {
  Serve(c, [&] {
    std::string project = ginx::GetProjectID(c);
    gormdb::QueryOption query;
    if (std::string text = c.Query(kQueryParam); !text.empty()) {
      try {
        query = gormdb::ParseQueryOption(text);
      } catch (const std::exception&) {
        // The parse failure becomes a 400 that carries the kind's own code, for example 130040006
        // for instruction records.
        throw errors::Wrap400Err(std::current_exception(), Kind::kQueryCode);
      }
    }
    auto [total, forms] = bll_->Query(c.Ctx(), project, std::move(query));
    ginx::SetCount(c, total);
    ginx::ResSuccess(c, forms);
  });
}

template <class Kind>
void Records<Kind>::Get(Context& c) const {
  Serve(c, [&] {
    std::string project = ginx::GetProjectID(c);
    std::string id = c.Param("id");
    ginx::ResSuccess(c, bll_->Get(c.Ctx(), project, id));
  });
}

template <class Kind>
void Records<Kind>::Create(Context& c) const {
  Serve(c, [&] {
    // The body first: a request with a bad body and a bad token gets the body's error.
    Form form;
    ginx::ParseJSON(c, form);
    // Checked before anything is stored, so a record that could never be read or deleted is
    // refused with 400 before any write.
    CheckAddressable("id", form.id);
    std::string project = ginx::GetProjectID(c);
    if constexpr (Kind::kCreateByUser) {
      bll_->Create(c.Ctx(), project, TokenUserID(c, *auth_), form);
    } else {
      bll_->Create(c.Ctx(), project, form);
    }
    ginx::ResSuccess(c, kit::schema::NewInsertedIDResult(form.id));
  });
}

template <class Kind>
void Records<Kind>::Modify(Context& c, Write write) const {
  Serve(c, [&] {
    Form form;
    std::string project, id;
    // Only the instance kind decodes the body first. The order decides which error a request gets
    // when both its body and its project are bad.
    if constexpr (Kind::kBodyFirst) {
      ginx::ParseJSON(c, form);
      project = ginx::GetProjectID(c);
      id = c.Param("id");
    } else {
      project = ginx::GetProjectID(c);
      id = c.Param("id");
      ginx::ParseJSON(c, form);
    }
    // The write is always given the path's id, never the body's.
    CheckSameID(id, form.id);
    (bll_.get()->*write)(c.Ctx(), project, id, form);
    ginx::ResOK(c);
  });
}

template <class Kind>
void Records<Kind>::Update(Context& c) const {
  Modify(c, &Bll::Update);
}

template <class Kind>
void Records<Kind>::Replace(Context& c) const {
  Modify(c, &Bll::Replace);
}

template <class Kind>
void Records<Kind>::Delete(Context& c) const {
  Serve(c, [&] {
    std::string project = ginx::GetProjectID(c);
    std::string id = c.Param("id");
    bll_->Delete(c.Ctx(), project, id);
    ginx::ResOK(c);
  });
}

// These match the extern declarations in the header, so the templates are compiled only here, once
// for each of the four kinds.
template class Records<InstanceRecords>;
template class Records<InstructRecords>;
template class Records<InstructLogRecords>;
template class Records<EventRecords>;

}  // namespace drvsvc::api
